// Digests of a file (MD5, CRC-32, SHA-1, SHA-256) as lower-case hexadecimal
// text. A stop set in the options interrupts the computation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "downloader/options.h"
#include "downloader/result.h"
#include "platform/win_types.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace rill {

// SHA-1 state (over OpenSSL's implementation).
class CSHA1 {
 public:
  CSHA1();
  virtual ~CSHA1();
  CSHA1(const CSHA1&) = delete;
  CSHA1& operator=(const CSHA1&) = delete;

  void reset();
  void update(const void* data, std::size_t length);
  // Pads and writes the 20-byte digest.
  void final(unsigned char digest[20]);

 private:
  EVP_MD_CTX* ctx_;
};

// SHA-256 state: initialise, update, final (32-byte digest).
struct Sha256State {
  EVP_MD_CTX* ctx = nullptr;
};
void Sha256Init(Sha256State* state);
void Sha256Update(Sha256State* state, const void* data, std::size_t length);
void Sha256Final(Sha256State* state, unsigned char digest[32]);

Result FileMd5(const std::string& path, const Options* options, std::string& out);
Result FileCrc32(const std::string& path, const Options* options, std::string& out);
Result FileSha1(const std::string& path, const Options* options, std::string& out);
Result FileSha256(const std::string& path, const Options* options, std::string& out);

// The same over an open file handle of the machine (opened for reading): read
// from offset 0 to its end, where the file pointer then stands; not closed.
Result FileMd5(HANDLE file, const Options* options, std::string& out);
Result FileCrc32(HANDLE file, const Options* options, std::string& out);
Result FileSha1(HANDLE file, const Options* options, std::string& out);
Result FileSha256(HANDLE file, const Options* options, std::string& out);

}  // namespace rill
