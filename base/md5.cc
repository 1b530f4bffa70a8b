/*
 * Computes MD5 digests of buffers and files, and checks digest text. MD5Init sets the starting
 * state, and MD5Update puts partial input in the context's 64-byte buffer. MD5Update sends each
 * full block to TransformBlocks, which runs the 64 mixing steps per block. MD5Final pads the
 * message, appends its bit count, writes the four state words out as little-endian bytes and
 * zeroes the context. Md5Bytes feeds large buffers in pieces, and FileMd5Hex streams a file in 64
 * KiB reads through the same calls.
 */
#include "base/md5.h"

#include <bit>
#include <cstring>
#include <vector>

#include "base/hex_text.h"
#include "platform/files.h"
#include "platform/handles.h"

namespace {

// Reads four bytes as a little-endian word on any host, e.g. bytes 01 02 03 04 give 0x04030201; on
// little-endian hosts memcpy does this without an unaligned pointer cast.
std::uint32_t Load32(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
  }
}

// One step: a = b + ((a + f(b, c, d) + x + t) <<< s). MD5 is a single chain
// through b, so the speed is the length of that chain: the word and the
// constant are added to a first, before f (the empty asm keeps the compiler
// from moving that sum after f), and f is written so that as little of it as
// possible waits for b (for G, c & ~d is added apart from b & d: the two
// never share a set bit, so + equals |).
#define VELTRIS_MD5_KEEP(v) asm("" : "+r"(v))
// d ^ (b & (c ^ d)) takes each bit from c where b has a 1 and from d where b has a 0.
#define VELTRIS_MD5_F(a, b, c, d, k, s, t) \
  a += x[k] + t;                           \
  VELTRIS_MD5_KEEP(a);                     \
  a += d ^ (b & (c ^ d));                  \
  a = std::rotl(a, s) + b;
#define VELTRIS_MD5_G(a, b, c, d, k, s, t) \
  a += x[k] + t;                           \
  VELTRIS_MD5_KEEP(a);                     \
  a += c & ~d;                             \
  a += b & d;                              \
  a = std::rotl(a, s) + b;
#define VELTRIS_MD5_H(a, b, c, d, k, s, t) \
  a += x[k] + t;                           \
  VELTRIS_MD5_KEEP(a);                     \
  a += b ^ c ^ d;                          \
  a = std::rotl(a, s) + b;
#define VELTRIS_MD5_I(a, b, c, d, k, s, t) \
  a += x[k] + t;                           \
  VELTRIS_MD5_KEEP(a);                     \
  a += c ^ (b | ~d);                       \
  a = std::rotl(a, s) + b;

// Runs `blocks` 64-byte blocks through the state, keeping it in registers
// from one block to the next.
void TransformBlocks(std::uint32_t state[4], const unsigned char* p, std::size_t blocks) {
  // The state is loaded once and written back after the last block; with blocks == 0 it is left
  // unchanged.
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, p += 64) {
    std::uint32_t x[16];
    // The block's sixteen message words, each read little-endian; the steps pick them by index k
    // in each round's order.
    for (int i = 0; i < 16; ++i) x[i] = Load32(p + 4 * i);
    // These copies are added back after the 64 steps, so each block's result depends on the state
    // it started from.
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    VELTRIS_MD5_F(a, b, c, d, 0, 7, 0xd76aa478) VELTRIS_MD5_F(d, a, b, c, 1, 12, 0xe8c7b756)
    VELTRIS_MD5_F(c, d, a, b, 2, 17, 0x242070db) VELTRIS_MD5_F(b, c, d, a, 3, 22, 0xc1bdceee)
    VELTRIS_MD5_F(a, b, c, d, 4, 7, 0xf57c0faf) VELTRIS_MD5_F(d, a, b, c, 5, 12, 0x4787c62a)
    VELTRIS_MD5_F(c, d, a, b, 6, 17, 0xa8304613) VELTRIS_MD5_F(b, c, d, a, 7, 22, 0xfd469501)
    VELTRIS_MD5_F(a, b, c, d, 8, 7, 0x698098d8) VELTRIS_MD5_F(d, a, b, c, 9, 12, 0x8b44f7af)
    VELTRIS_MD5_F(c, d, a, b, 10, 17, 0xffff5bb1) VELTRIS_MD5_F(b, c, d, a, 11, 22, 0x895cd7be)
    VELTRIS_MD5_F(a, b, c, d, 12, 7, 0x6b901122) VELTRIS_MD5_F(d, a, b, c, 13, 12, 0xfd987193)
    VELTRIS_MD5_F(c, d, a, b, 14, 17, 0xa679438e) VELTRIS_MD5_F(b, c, d, a, 15, 22, 0x49b40821)
    VELTRIS_MD5_G(a, b, c, d, 1, 5, 0xf61e2562) VELTRIS_MD5_G(d, a, b, c, 6, 9, 0xc040b340)
    VELTRIS_MD5_G(c, d, a, b, 11, 14, 0x265e5a51) VELTRIS_MD5_G(b, c, d, a, 0, 20, 0xe9b6c7aa)
    VELTRIS_MD5_G(a, b, c, d, 5, 5, 0xd62f105d) VELTRIS_MD5_G(d, a, b, c, 10, 9, 0x02441453)
    VELTRIS_MD5_G(c, d, a, b, 15, 14, 0xd8a1e681) VELTRIS_MD5_G(b, c, d, a, 4, 20, 0xe7d3fbc8)
    VELTRIS_MD5_G(a, b, c, d, 9, 5, 0x21e1cde6) VELTRIS_MD5_G(d, a, b, c, 14, 9, 0xc33707d6)
    VELTRIS_MD5_G(c, d, a, b, 3, 14, 0xf4d50d87) VELTRIS_MD5_G(b, c, d, a, 8, 20, 0x455a14ed)
    VELTRIS_MD5_G(a, b, c, d, 13, 5, 0xa9e3e905) VELTRIS_MD5_G(d, a, b, c, 2, 9, 0xfcefa3f8)
    VELTRIS_MD5_G(c, d, a, b, 7, 14, 0x676f02d9) VELTRIS_MD5_G(b, c, d, a, 12, 20, 0x8d2a4c8a)
    VELTRIS_MD5_H(a, b, c, d, 5, 4, 0xfffa3942) VELTRIS_MD5_H(d, a, b, c, 8, 11, 0x8771f681)
    VELTRIS_MD5_H(c, d, a, b, 11, 16, 0x6d9d6122) VELTRIS_MD5_H(b, c, d, a, 14, 23, 0xfde5380c)
    VELTRIS_MD5_H(a, b, c, d, 1, 4, 0xa4beea44) VELTRIS_MD5_H(d, a, b, c, 4, 11, 0x4bdecfa9)
    VELTRIS_MD5_H(c, d, a, b, 7, 16, 0xf6bb4b60) VELTRIS_MD5_H(b, c, d, a, 10, 23, 0xbebfbc70)
    VELTRIS_MD5_H(a, b, c, d, 13, 4, 0x289b7ec6) VELTRIS_MD5_H(d, a, b, c, 0, 11, 0xeaa127fa)
    VELTRIS_MD5_H(c, d, a, b, 3, 16, 0xd4ef3085) VELTRIS_MD5_H(b, c, d, a, 6, 23, 0x04881d05)
    VELTRIS_MD5_H(a, b, c, d, 9, 4, 0xd9d4d039) VELTRIS_MD5_H(d, a, b, c, 12, 11, 0xe6db99e5)
    VELTRIS_MD5_H(c, d, a, b, 15, 16, 0x1fa27cf8) VELTRIS_MD5_H(b, c, d, a, 2, 23, 0xc4ac5665)
    VELTRIS_MD5_I(a, b, c, d, 0, 6, 0xf4292244) VELTRIS_MD5_I(d, a, b, c, 7, 10, 0x432aff97)
    VELTRIS_MD5_I(c, d, a, b, 14, 15, 0xab9423a7) VELTRIS_MD5_I(b, c, d, a, 5, 21, 0xfc93a039)
    VELTRIS_MD5_I(a, b, c, d, 12, 6, 0x655b59c3) VELTRIS_MD5_I(d, a, b, c, 3, 10, 0x8f0ccc92)
    VELTRIS_MD5_I(c, d, a, b, 10, 15, 0xffeff47d) VELTRIS_MD5_I(b, c, d, a, 1, 21, 0x85845dd1)
    VELTRIS_MD5_I(a, b, c, d, 8, 6, 0x6fa87e4f) VELTRIS_MD5_I(d, a, b, c, 15, 10, 0xfe2ce6e0)
    VELTRIS_MD5_I(c, d, a, b, 6, 15, 0xa3014314) VELTRIS_MD5_I(b, c, d, a, 13, 21, 0x4e0811a1)
    VELTRIS_MD5_I(a, b, c, d, 4, 6, 0xf7537e82) VELTRIS_MD5_I(d, a, b, c, 11, 10, 0xbd3af235)
    VELTRIS_MD5_I(c, d, a, b, 2, 15, 0x2ad7d2bb) VELTRIS_MD5_I(b, c, d, a, 9, 21, 0xeb86d391)
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef VELTRIS_MD5_F
#undef VELTRIS_MD5_G
#undef VELTRIS_MD5_H
#undef VELTRIS_MD5_I
#undef VELTRIS_MD5_KEEP

// A single 0x80 byte followed by zeros; MD5Final uses between 1 and 64 bytes of it.
const unsigned char kPadding[64] = {0x80};

}  // namespace

// The count must start at zero, because MD5Update derives the buffer position from it.
void MD5Init(MD5_CTX* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void MD5Transform(MD5_CTX* ctx, const unsigned char block[64]) { TransformBlocks(ctx->state, block, 1); }

void MD5Update(MD5_CTX* ctx, const void* input_ptr, std::uint32_t length) {
  const auto* input = static_cast<const unsigned char*>(input_ptr);
  // Bytes already waiting in the buffer, as the byte count mod 64, e.g. after 70 bytes count[0] is
  // 560, 560 >> 3 is 70, and 70 & 63 is 6.
  std::uint32_t index = (ctx->count[0] >> 3) & 0x3F;
  // length << 3 drops the top three bits of length, so those are added to the high word by length
  // >> 29; an unsigned wrap of the low word shows up as a sum smaller than bits and carries one.
  std::uint32_t bits = length << 3;
  ctx->count[0] += bits;
  if (ctx->count[0] < bits) ++ctx->count[1];
  ctx->count[1] += length >> 29;
  // Room left in the buffer before it makes a whole block.
  std::uint32_t part = 64 - index;
  std::uint32_t i = 0;
  // Fills and hashes the buffer, then hashes whole blocks straight from the input without copying,
  // e.g. index 6 and length 200 give part 58, blocks 2, i 186, and 14 bytes left over.
  if (length >= part) {
    std::memcpy(&ctx->buffer[index], input, part);
    MD5Transform(ctx, ctx->buffer);
    const std::uint32_t blocks = (length - part) / 64;
    TransformBlocks(ctx->state, &input[part], blocks);
    i = part + 64 * blocks;
    index = 0;
  }
  // Keeps the tail that makes no whole block, at the start of the buffer or after the bytes
  // already there.
  if (length > i) std::memcpy(&ctx->buffer[index], &input[i], length - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* ctx) {
  unsigned char bits[8];
  for (int i = 0; i < 2; ++i) {
    // The bit count is copied before padding, since the padding's own MD5Update calls raise it;
    // the low word comes first, each word little-endian.
    for (int k = 0; k < 4; ++k) bits[4 * i + k] = static_cast<unsigned char>(ctx->count[i] >> (8 * k));
  }
  std::uint32_t index = (ctx->count[0] >> 3) & 0x3F;
  // Pads up to 56 bytes mod 64, leaving 8 bytes for the count, e.g. index 55 pads 1 byte and index
  // 56 pads 64.
  std::uint32_t pad_len = index < 56 ? 56 - index : 120 - index;
  MD5Update(ctx, kPadding, pad_len);
  // After this the buffer is empty and the last block has been hashed, so state holds the digest.
  MD5Update(ctx, bits, 8);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<unsigned char>(ctx->state[i] >> (8 * k));
  }
  // The context is zeroed, so it needs MD5Init again before any reuse.
  std::memset(ctx, 0, sizeof(*ctx));
}

std::string Md5Bytes(const void* bytes, std::size_t length) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (length > 0) {
    // MD5Update takes a 32-bit length, so longer buffers go in pieces of at most 0x40000000 bytes,
    // each adding its own bits to the count. Zero length skips the loop and gives the digest of
    // the empty message.
    std::uint32_t n = length > 0x40000000u ? 0x40000000u : static_cast<std::uint32_t>(length);
    MD5Update(&ctx, p, n);
    p += n;
    length -= n;
  }
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

std::string Md5Hex(const void* bytes, std::uint32_t length) { return BytesToHexUpper(Md5Bytes(bytes, length)); }

std::string FileMd5Hex(const std::wstring& windows_path) {
  // Sharing read and write lets the file be opened while another process has it open for writing.
  HANDLE file = platform::CreateFileW(windows_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "null";  // missing, a folder, or not readable
  MD5_CTX ctx;
  MD5Init(&ctx);
  std::vector<unsigned char> block(65536);
  bool failed = false;
  // Reads until ReadFile reports 0 bytes at end of file. A failed read also ends in "null", and
  // the handle is closed in both cases before returning.
  for (;;) {
    DWORD n = 0;
    if (!platform::ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &n, nullptr)) {
      failed = true;
      break;
    }
    if (n == 0) break;
    MD5Update(&ctx, block.data(), n);
  }
  platform::CloseHandle(file);
  if (failed) return "null";
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  return BytesToHexUpper(digest, 16);
}

// Only a length of exactly 32 passes, so empty text is false; each character must be a digit or a
// letter a to f in either case.
bool IsMd5HexText(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}
