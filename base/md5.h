// MD5 (RFC 1321): the one implementation of the program. Digests of buffers
// and files as upper-case hexadecimal text for the installer; callers that
// need lower case format the 16 bytes themselves (BytesToHexLower).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct MD5_CTX {
  std::uint32_t state[4];
  std::uint32_t count[2];  // message length in bits, low half first
  unsigned char buffer[64];
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const void* input, std::uint32_t length);
// Pads, appends the bit length, writes the digest and wipes the context.
void MD5Final(unsigned char digest[16], MD5_CTX* context);
void MD5Transform(MD5_CTX* context, const unsigned char block[64]);

// The 16 digest bytes of a buffer.
std::string Md5Bytes(const void* bytes, std::size_t length);

// The digest as 32 upper-case hexadecimal digits.
std::string Md5Hex(const void* bytes, std::uint32_t length);
inline std::string Md5Hex(std::string_view bytes) {
  return Md5Hex(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The digest of a file's bytes as 32 upper-case hexadecimal digits, or "null"
// when the file cannot be opened. Streams the file in 64 KiB blocks.
std::string FileMd5Hex(const std::wstring& windows_path);

// True for exactly 32 hexadecimal digits, in either case: the only MD5 text
// that may name a folder or be compared with a file's digest.
bool IsMd5HexText(std::string_view text);
