/*
 * Turns report bodies into ciphertext and back, and wraps a key string under RSA. EncryptBody
 * gzips the bytes, pads them to whole 16-byte blocks and hands them to AesCbc; DecryptBody
 * decrypts with AesCbc and then inflates with a size cap. The RSA helpers read PEM keys from
 * memory and produce or accept Base64 text. OpenSSL objects sit in unique_ptrs with the deleters
 * below, so every early return frees them. The deflate state is kept per thread and reset on each
 * call, while the inflate state is made and ended within each call.
 */
#include "report/packet_crypto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "base/base64.h"

namespace {
// Size of the stack buffer that each deflate or inflate step writes into, so the output grows by
// at most this much per step.
constexpr std::size_t kPiece = 16384;

struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

bool AesCbc(std::string_view in, std::string_view key16, bool encrypt, std::string* out) {
  // Padding is off, so the input must already be whole blocks: 48 bytes pass, 50 bytes fail, and
  // empty input fails too.
  if (key16.size() != 16 || in.size() % 16 != 0 || in.empty()) return false;
  std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  auto key = reinterpret_cast<const unsigned char*>(key16.data());
  // The same 16 bytes are given as both the key and the IV.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, key, encrypt ? 1 : 0) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One spare block of room for the final call; with padding off it writes nothing, so the trim
  // below leaves exactly in.size() bytes.
  out->resize(in.size() + 16);
  int n1 = 0, n2 = 0;
  auto o = reinterpret_cast<unsigned char*>(out->data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return false;
  }
  if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return false;
  out->resize(static_cast<std::size_t>(n1 + n2));
  return true;
}
}  // namespace

namespace {
// One deflate state per thread, reset for each call: making a fresh one
// allocates and touches a quarter of a megabyte every time.
class ThreadDeflater {
 public:
  // A windowBits of 31 (15 plus 16) makes the output a gzip stream rather than a raw zlib stream;
  // ok_ lets the destructor end only a state that was initialised.
  ThreadDeflater() { ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~ThreadDeflater() {
    if (ok_) deflateEnd(&zs_);
  }
  // Null when initialisation or the reset failed; GzDeflate then returns -1.
  z_stream* Get() { return ok_ && deflateReset(&zs_) == Z_OK ? &zs_ : nullptr; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};
}  // namespace

int GzDeflate(std::string_view input, std::string* output) {
  // Each thread gets its own deflater, built on first use and ended when the thread exits, so no
  // lock is needed.
  thread_local ThreadDeflater deflater;
  z_stream* zs = deflater.Get();
  if (zs == nullptr) return -1;
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs->avail_in = static_cast<uInt>(input.size());
  output->clear();
  unsigned char piece[kPiece];
  int r = Z_OK;
  // All input is given up front with Z_FINISH, so deflate returns Z_OK while each 16 KiB piece
  // fills and Z_STREAM_END once the gzip trailer is written; each pass appends only the bytes it
  // produced.
  do {
    zs->next_out = piece;
    zs->avail_out = kPiece;
    r = deflate(zs, Z_FINISH);
    if (r == Z_STREAM_ERROR) return -1;
    output->append(reinterpret_cast<char*>(piece), kPiece - zs->avail_out);
  } while (r != Z_STREAM_END);
  return 1;
}

int GzInflate(std::string_view input, std::string* output, std::size_t max_output, bool* over_cap) {
  z_stream zs{};
  // Accepts only gzip-wrapped input, which matches what GzDeflate writes.
  if (inflateInit2(&zs, 31) != Z_OK) return -1;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  output->clear();
  unsigned char piece[kPiece];
  int r = Z_OK;
  for (;;) {
    zs.next_out = piece;
    zs.avail_out = kPiece;
    r = inflate(&zs, Z_NO_FLUSH);
    if (r == Z_NEED_DICT || r == Z_DATA_ERROR || r == Z_MEM_ERROR || r == Z_STREAM_ERROR) break;
    std::size_t got = kPiece - zs.avail_out;
    // The cap is checked before appending, so the output never passes max_output: with 16 MiB
    // already held, a further piece of even 1 byte fails the call.
    if (output->size() + got > max_output) {
      if (over_cap != nullptr) *over_cap = true;
      r = Z_BUF_ERROR;
      break;
    }
    output->append(reinterpret_cast<char*>(piece), got);
    if (r == Z_STREAM_END) break;
    // Input used up with no new output, or Z_BUF_ERROR, means the stream stopped before its
    // trailer; r is then not Z_STREAM_END, so the call returns -1.
    if (r == Z_BUF_ERROR || (zs.avail_in == 0 && got == 0)) break;  // truncated stream
  }
  inflateEnd(&zs);
  return r == Z_STREAM_END ? 0 : -1;
}

bool EncryptBody(std::string_view bytes, std::string_view key16, std::string* out) {
  std::string packed;
  if (GzDeflate(bytes, &packed) != 1) return false;
  // The pad is always 1 to 16 bytes, each holding the pad length: 32 gzip bytes get 16 bytes of
  // 16, and 35 get 13 bytes of 13.
  std::size_t pad = 16 - packed.size() % 16;
  packed.append(pad, static_cast<char>(pad));
  return AesCbc(packed, key16, true, out);
}

bool DecryptBody(std::string_view bytes, std::string_view key16, std::string* out, bool* over_cap) {
  std::string plain;
  if (!AesCbc(bytes, key16, false, &plain)) return false;
  // Inflate returns Z_STREAM_END at the gzip trailer, so the pad bytes after it never reach out.
  return GzInflate(plain, out, kMaxInflatedBytes, over_cap) == 0;
}

std::string RsaEncryptPublic(std::string_view text, std::string_view pem_public_key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem_public_key.data(), static_cast<int>(pem_public_key.size())));
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return {};
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return {};
  }
  // The first call, with no buffer, asks for the output size; the second writes the ciphertext and
  // sets n to its real length.
  std::size_t n = 0;
  auto in = reinterpret_cast<const unsigned char*>(text.data());
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, text.size()) != 1) return {};
  std::vector<unsigned char> buf(n);
  if (EVP_PKEY_encrypt(ctx.get(), buf.data(), &n, in, text.size()) != 1) return {};
  return Base64Encode(buf.data(), n);
}

bool RsaDecryptPrivate(std::string_view base64_text, std::string_view pem_private_key, std::string* text) {
  auto cipher = Base64Decode(base64_text);
  if (!cipher) return false;
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem_private_key.data(), static_cast<int>(pem_private_key.size())));
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return false;
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  std::size_t n = 0;
  auto in = reinterpret_cast<const unsigned char*>(cipher->data());
  // The size from the first call is an upper bound; text takes only the n bytes that the second
  // call reports.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, cipher->size()) != 1) return false;
  std::vector<unsigned char> buf(n);
  if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &n, in, cipher->size()) != 1) return false;
  text->assign(reinterpret_cast<char*>(buf.data()), n);
  return true;
}
