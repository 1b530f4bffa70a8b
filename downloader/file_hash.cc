/*
 * Digests of a file as lower-case hexadecimal text. ReadChunks reads the file from offset 0 in
 * 1024-byte chunks and hands each to a lambda that updates one algorithm's state: MD5 and CRC-32
 * use base helpers, while SHA-1 and SHA-256 use OpenSSL EVP contexts. The stop flag in the options
 * is checked between chunks. The overloads that take a path open the file for reading, pass it to
 * the overload that takes an open file, and close it whatever the result.
 */
#include "downloader/file_hash.h"

#include <openssl/evp.h>

#include <functional>

#include "base/crc32.h"
#include "base/hex_text.h"
#include "base/md5.h"
#include "downloader/file_utils.h"

namespace rill {

// Resetting here makes the object ready for update at once; if EVP_MD_CTX_new fails, ctx_ stays
// null and every method does nothing.
CSHA1::CSHA1() : ctx_(EVP_MD_CTX_new()) { reset(); }

CSHA1::~CSHA1() { EVP_MD_CTX_free(ctx_); }

void CSHA1::reset() {
  if (ctx_ != nullptr) EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr);
}

void CSHA1::update(const void* data, std::size_t length) {
  if (ctx_ != nullptr && length > 0) EVP_DigestUpdate(ctx_, data, length);
}

// n receives the length that was written (20 for SHA-1), and it is not checked.
void CSHA1::final(unsigned char digest[20]) {
  unsigned int n = 0;
  if (ctx_ != nullptr) EVP_DigestFinal_ex(ctx_, digest, &n);
}

// The context is allocated only when there is none, so a second Init reuses it.
void Sha256Init(Sha256State* state) {
  if (state->ctx == nullptr) state->ctx = EVP_MD_CTX_new();
  if (state->ctx != nullptr) EVP_DigestInit_ex(state->ctx, EVP_sha256(), nullptr);
}

void Sha256Update(Sha256State* state, const void* data, std::size_t length) {
  if (state->ctx != nullptr && length > 0) EVP_DigestUpdate(state->ctx, data, length);
}

// The context is freed after finishing, so the state must go through Sha256Init again before it is
// updated.
void Sha256Final(Sha256State* state, unsigned char digest[32]) {
  unsigned int n = 0;
  if (state->ctx != nullptr) EVP_DigestFinal_ex(state->ctx, digest, &n);
  EVP_MD_CTX_free(state->ctx);
  state->ctx = nullptr;
}

namespace {

bool StopAsked(const Options* options) {
  if (options == nullptr) return false;
  return options->stopSignalled();
}

// Reads the file from offset 0 in chunks of up to 1024 bytes and feeds them
// to `feed`; CANCELED when a stop shows up between chunks.
Result ReadChunks(FILE* file, const Options* options, const std::function<void(const unsigned char*, size_t)>& feed) {
  // Reading always starts at offset 0, whatever the pointer's position. The loop ends on the first
  // read that returns no bytes, and a chunk read just as a stop arrives is not hashed.
  if (file == nullptr) return Result::CALCULATE_HASH_FAILED;
  if (std::fseek(file, 0, SEEK_SET) != 0) return Result::CALCULATE_HASH_FAILED;
  unsigned char chunk[1024];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof(chunk), file);
    if (n == 0) break;
    if (StopAsked(options)) return Result::CANCELED;
    feed(chunk, n);
  }
  return Result::SUCCESSED;
}

std::string HexLower(const unsigned char* bytes, size_t length) { return BytesToHexLower(bytes, length); }

// The file is opened only for reading, and it is closed after the hashing call whatever that call
// returns.
Result WithPath(const std::string& path, const Options* options, std::string& out,
                Result (*by_file)(FILE*, const Options*, std::string&)) {
  FILE* f = OpenUtf8File(path, "rb");
  if (f == nullptr) return Result::CALCULATE_HASH_FAILED;
  Result r = by_file(f, options, out);
  std::fclose(f);
  return r;
}

}  // namespace

Result FileMd5(FILE* file, const Options* options, std::string& out) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  Result r = ReadChunks(file, options, [&](const unsigned char* d, size_t n) {
    MD5Update(&ctx, d, static_cast<std::uint32_t>(n));
  });
  unsigned char digest[16];
  // The digest is finished before the result is checked, but out is written only on success.
  MD5Final(digest, &ctx);
  if (r != Result::SUCCESSED) return r;
  out = HexLower(digest, sizeof(digest));
  return Result::SUCCESSED;
}

Result FileCrc32(FILE* file, const Options* options, std::string& out) {
  std::uint32_t crc = 0;
  Result r = ReadChunks(file, options, [&](const unsigned char* d, size_t n) { crc = Crc32Update(crc, d, n); });
  if (r != Result::SUCCESSED) return r;
  char text[16];
  // %08x pads to eight lower-case digits, e.g. a crc of 0x1A2B becomes "00001a2b".
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(crc));
  out = text;
  return Result::SUCCESSED;
}

Result FileSha1(FILE* file, const Options* options, std::string& out) {
  CSHA1 sha;
  Result r = ReadChunks(file, options, [&](const unsigned char* d, size_t n) { sha.update(d, n); });
  if (r != Result::SUCCESSED) return r;
  unsigned char digest[20];
  sha.final(digest);
  out = BytesToHexLower(digest, sizeof(digest));
  return Result::SUCCESSED;
}

Result FileSha256(FILE* file, const Options* options, std::string& out) {
  Sha256State state;
  Sha256Init(&state);
  Result r = ReadChunks(file, options, [&](const unsigned char* d, size_t n) { Sha256Update(&state, d, n); });
  unsigned char digest[32];
  // Sha256Final runs even after a cancel or a failure, because it is the call that frees the
  // context Sha256Init allocated.
  Sha256Final(&state, digest);
  if (r != Result::SUCCESSED) return r;
  out = BytesToHexLower(digest, sizeof(digest));
  return Result::SUCCESSED;
}

Result FileMd5(const std::string& path, const Options* options, std::string& out) {
  // FileMd5 is overloaded, so the cast selects the overload that takes an open file as the
  // function pointer.
  return WithPath(path, options, out, static_cast<Result (*)(FILE*, const Options*, std::string&)>(&FileMd5));
}
Result FileCrc32(const std::string& path, const Options* options, std::string& out) {
  return WithPath(path, options, out, static_cast<Result (*)(FILE*, const Options*, std::string&)>(&FileCrc32));
}
Result FileSha1(const std::string& path, const Options* options, std::string& out) {
  return WithPath(path, options, out, static_cast<Result (*)(FILE*, const Options*, std::string&)>(&FileSha1));
}
Result FileSha256(const std::string& path, const Options* options, std::string& out) {
  return WithPath(path, options, out, static_cast<Result (*)(FILE*, const Options*, std::string&)>(&FileSha256));
}

}  // namespace rill
