// The report service's reply as the SDK reads it after an upload: the frame,
// the socket response package, the decrypted and inflated body, the
// envelope and the response package. The input's first byte picks whether
// the rest is the whole frame, or a body that is encrypted with the session
// key first (so that the layers behind the decryption are reached too).
#include <cstdint>
#include <string>

#include "report/packet_crypto.h"
#include "report/report_packet.h"
#include "report/report_structs.h"

namespace {
constexpr char kKey[] = "0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  bool over_limit = false;
  if ((data[0] & 1) == 0) {
    auto socket = ParseSocketResponse(rest.data(), rest.size(), &over_limit);
    if (socket && !over_limit) (void)ParseResponsePackage(socket->body, std::string_view(kKey, 16), &over_limit);
    return 0;
  }
  std::string body;
  if (!EncryptBody(rest, std::string_view(kKey, 16), &body)) return 0;
  (void)ParseResponsePackage(body, std::string_view(kKey, 16), &over_limit);
  return 0;
}
