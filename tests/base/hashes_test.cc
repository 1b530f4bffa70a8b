/*
 * Checks the hashing and text helpers against fixed vectors and against each other: MD5 over
 * strings, chunked contexts and files on a staged machine, Base64 both ways, the XXTEA-then-Base64
 * pair, CRC-32, and hex and UTF-8/UTF-16 conversion. Where an expected value is no published
 * vector, two routes to one result are compared, such as the one-shot digest against the chunked
 * one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crc32.h"
#include "base/hex_text.h"
#include "base/md5.h"
#include "base/xxtea.h"
#include "tests/support/temp_machine.h"

namespace {

TEST(Md5Test, KnownDigestsInUpperCase) {
  // RFC 1321 test suite.
  const std::pair<std::string, std::string> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  // The digests are upper-case hex; streaming the input names the failing case.
  for (const auto& [input, digest] : cases) EXPECT_EQ(Md5Hex(input), digest) << input;
}

TEST(Md5Test, IncrementalUpdatesAcrossBlockBoundaries) {
  std::string data(1000, 'x');
  // The product i * 7 wraps when cast to char, so the bytes run through every value rather than
  // repeating one letter.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  MD5_CTX ctx;
  MD5Init(&ctx);
  // Chunks of 37 bytes never line up with MD5's 64-byte block, so partial blocks are carried
  // across updates; the last chunk is 1000 - 27 * 37 = 1 byte.
  for (size_t off = 0; off < data.size(); off += 37) {
    MD5Update(&ctx, data.data() + off, static_cast<std::uint32_t>(std::min<size_t>(37, data.size() - off)));
  }
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  // The chunked digest must match the one-shot digest of the same bytes.
  EXPECT_EQ(BytesToHexUpper(digest, 16), Md5Hex(data));
  // The final step wipes the context.
  for (auto w : ctx.state) EXPECT_EQ(w, 0u);
}

TEST(Md5Test, LongInputFedAtUnalignedAddressesInUnevenPieces) {
  // Digest from an independent implementation (Python's hashlib).
  const char* const kExpected = "788BE98127AA31493DE093B31C41B9A6";
  // 1000003 is 15625 blocks of 64 plus 3 bytes, so the final padding starts inside a partly filled
  // block.
  const std::size_t size = 1000003;
  std::vector<unsigned char> storage(size + 1);
  unsigned char* data = storage.data() + 1;  // not 4-byte aligned
  // Mixing in i >> 8 makes each byte depend on the higher bits of its offset, not only on i modulo
  // 256.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>((i * 7) ^ (i >> 8));
  EXPECT_EQ(BytesToHexUpper(Md5Bytes(data, size)), kExpected);
  // Piece sizes straddle the 64-byte block (63, 64, 65, 127); they are used in turn, k modulo 9,
  // and the min below clips the last piece to what remains.
  const std::size_t pieces[] = {1, 63, 64, 65, 127, 4096, 4097, 65535, 200000};
  MD5_CTX ctx;
  MD5Init(&ctx);
  for (std::size_t off = 0, k = 0; off < size; ++k) {
    const std::size_t n = std::min(pieces[k % std::size(pieces)], size - off);
    MD5Update(&ctx, data + off, static_cast<std::uint32_t>(n));
    off += n;
  }
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  EXPECT_EQ(BytesToHexUpper(digest, 16), kExpected);
}

TEST(Md5Test, FileDigest) {
  testsupport::TempMachine machine;
  machine.WriteFile(L"C:\\data\\abc.bin", "abc");
  machine.WriteFile(L"C:\\data\\empty.bin", "");
  std::string big(200000, '\0');
  // A 251-byte cycle never lines up with the 64-byte block, and 200000 bytes span many blocks.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  machine.WriteFile(L"C:\\data\\big.bin", big);
  // The name is given in other letter case than it was written, and the same digest comes back.
  EXPECT_EQ(FileMd5Hex(L"C:\\DATA\\ABC.BIN"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(FileMd5Hex(L"C:\\data\\empty.bin"), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(FileMd5Hex(L"C:\\data\\big.bin"), Md5Hex(big));
  // A missing file and a folder both give the text "null", not an empty string.
  EXPECT_EQ(FileMd5Hex(L"C:\\data\\missing.bin"), "null");
  EXPECT_EQ(FileMd5Hex(L"C:\\data"), "null");
}

TEST(Base64Test, RoundTripAndRfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    // Empty text is skipped here because decoding "" is refused.
    if (!text.empty()) {
      auto decoded = Base64Decode(text);
      ASSERT_TRUE(decoded.has_value()) << text;
      EXPECT_EQ(*decoded, plain);
    }
  }
}

TEST(Base64Test, RejectsMalformedText) {
  // Wrong padding, a length not a multiple of 4, '=' inside or first, data after padding and a
  // character outside the alphabet are each refused.
  for (const char* bad : {"", "Zg=", "Zm9", "Z=g=", "Zg==Zg==", "Zm9v!A==", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  // Text ends at its first NUL.
  EXPECT_EQ(*Base64Decode(std::string("Zm9v\0garbage", 12)), "foo");
}

TEST(XxteaTest, MatchesIndependentlyComputedVectors) {
  // Computed with a separate implementation of the published algorithm.
  EXPECT_EQ(XxteaBase64Encrypt("device-id-1234", "hello"), "R/GQiYA2ZPacDJkT");
  // NUL bytes inside the plain text are kept, since the input carries its length.
  EXPECT_EQ(XxteaBase64Encrypt("k", std::string("\0abc\0", 5)), "DcmoPYMNZMqmOzHc");
  EXPECT_EQ(XxteaBase64Encrypt("0123456789abcdefXYZ", "The quick brown fox jumps over the lazy dog"),
            "1l/HiJRd4ZaKvi1DHyK3qWDY3v5Ee0TkqTzc1MXQAQlYTlRtW+g+Ds8u5sOJH59R");
}

TEST(XxteaTest, SizesAndRoundTrips) {
  EXPECT_EQ(XxteaBase64Encrypt("key", ""), "");
  // Base64 gives 4 characters for each 3 bytes, so these sizes fix how many bytes the encryption
  // adds.
  EXPECT_EQ(XxteaBase64Encrypt("key", "x").size(), 12u);
  EXPECT_EQ(XxteaBase64Encrypt("key", "12345678").size(), 16u);
  for (const std::string& data : {std::string("a"), std::string("\0\0\0", 3), std::string(1000, 'z'),
                                  std::string("with\0nul", 8)}) {
    // Round trips cover one byte, only NULs, a long run and a NUL in the middle.
    EXPECT_EQ(XxteaBase64Decrypt("secret", XxteaBase64Encrypt("secret", data)), data);
  }
}

TEST(XxteaTest, KeyRuleAndRejectedInputs) {
  // Only the first 16 bytes, up to the first NUL, make the key.
  EXPECT_EQ(XxteaBase64Encrypt("0123456789abcdefAAA", "data"), XxteaBase64Encrypt("0123456789abcdefBBB", "data"));
  EXPECT_EQ(XxteaBase64Encrypt(std::string("ab\0cd", 5), "data"), XxteaBase64Encrypt("ab", "data"));
  // Each refused input yields an empty string rather than an error.
  EXPECT_EQ(XxteaBase64Decrypt("k", "abc"), "");       // not a multiple of 4
  EXPECT_EQ(XxteaBase64Decrypt("k", "AAAAAA=="), "");  // one word never carries a text
  EXPECT_EQ(XxteaBase64Decrypt("other", XxteaBase64Encrypt("secret", "some longer text")), "");
  EXPECT_EQ(XxteaBase64Decrypt("k", "!!!!"), "");
  std::size_t n = 0;
  // The raw decryptor gives nullptr for zero-length input; n is its output length.
  EXPECT_EQ(XxteaDecrypt("", 0, "k", &n), nullptr);
}

TEST(Crc32Test, MatchesTheStandardCheckValue) {
  EXPECT_EQ(Crc32Update(0, "123456789", 9), 0xCBF43926u);
  // Feeding a CRC back in as the start continues it, so split input gives the whole-input value.
  EXPECT_EQ(Crc32Update(Crc32Update(0, "1234", 4), "56789", 5), 0xCBF43926u);
  // Zero bytes leave the start value unchanged.
  EXPECT_EQ(Crc32Update(0, "", 0), 0u);
}

TEST(HexTextTest, HexAndConversions) {
  const unsigned char bytes[] = {0x00, 0x9f, 0xAB, 0xff};
  EXPECT_EQ(BytesToHexUpper(bytes, 4), "009FABFF");
  EXPECT_EQ(BytesToHexLower(bytes, 4), "009fabff");
  EXPECT_EQ(Utf8ToWide("abc", 0), L"");
  // A zero and a negative length both give an empty result.
  EXPECT_EQ(Utf8ToWide("abc", -1), L"");
  // The invalid trailing byte becomes U+FFFD while the valid character before it is kept.
  EXPECT_EQ(Utf8ToWide("\xE4\xB8\xAD\xFF", 4), L"\u4E2D\uFFFD");
  EXPECT_EQ(WideToUtf8(L"\u4E2D", 1), "\xE4\xB8\xAD");
}

}  // namespace
