/*
 * Turns one event into a framed request and decodes the service's replies. BuildSocketPacket runs
 * the steps in order: BuildRequestPackage encodes the event with its escaped parameters, the
 * package is encoded again and encrypted under the session key, and then BuildSocketRequest adds
 * the header with the wrapped key before FrameSocketRequest adds the length prefix. Each failing
 * stage maps to one PackError. Replies go the other way: ParseSocketResponse strips the framing,
 * and ParseResponsePackage decrypts the body, decodes the envelope and reads its "detail" entry as
 * a ResponsePackage, raising over_limit when a size or depth limit caused the failure.
 */
#include "report/report_packet.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "report/lumvar_config.h"
#include "report/packet_crypto.h"
#include "report/session_key.h"

namespace {
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Leading digits are enough: "123abc" gives 123, and negative values are kept; "abc" or an
// out-of-range number falls back to the current time in milliseconds.
std::int64_t EventTimeOf(const ParamMap& params) {
  std::int64_t now = NowMs();
  auto it = params.find("event_time");
  if (it == params.end()) return now;
  const char* s = it->second.c_str();
  char* end = nullptr;
  // Cleared so that an ERANGE left by an earlier call is not taken for this one.
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE) return now;
  return v;
}

// Only these four separators are escaped and CR or LF becomes a space; '%' and all other bytes
// pass unchanged, so "a=b&c" becomes "a%3Db%26c". The reserve covers the worst case of three bytes
// for each input byte.
std::string UrlEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 3 + 1);
  for (char c : value) {
    switch (c) {
      case '\r':
      case '\n': out.push_back(' '); break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::unique_ptr<RequestPackage> BuildRequestPackage(const std::string& event_code, const ParamMap& params,
                                                    const std::string& app_key) {
  EventRecord record;
  record.event_code = event_code;
  record.event_time = EventTimeOf(params);
  for (const auto& [k, v] : params) {  // std::map: ascending byte order
    if (record.params.Put(k, UrlEscape(v)) != kTagOk) return nullptr;
  }
  TagWriter encoded;
  // The record is encoded as a struct of its own, and its bytes are appended as one element of
  // events.
  if (encoded.WriteStruct([&](TagWriter& w) { return record.Write(w); }) != kTagOk) return nullptr;
  auto package = std::make_unique<RequestPackage>();
  package->SetFixedFields(app_key);
  if (package->events.Append(encoded.Data(), encoded.Length()) != kTagOk) return nullptr;
  return package;
}

SocketRequestPackage BuildSocketRequest(const std::string& wrapped_key, std::string body) {
  SocketRequestPackage p;
  p.header.Put("sdk_platform", "2");
  p.header.Put("encr_type", "rsapost");
  p.header.Put("version", "v2");
  p.header.Put("cmd", "request_v2");
  p.header.Put("lumv_key", wrapped_key);
  p.header.Put("jov_version", "3.0");
  p.header.Put("TYPE_COMPRESS", "2");
  p.body = std::move(body);
  return p;
}

bool FrameSocketRequest(const SocketRequestPackage& package, std::string* frame) {
  TagWriter w;
  if (package.Write(w) != kTagOk) return false;
  // The total counts the 2 length bytes and the 2 CR LF bytes: 1000 encoded bytes give 1004, sent
  // as 0x03 0xEC.
  std::size_t total = std::size_t{w.Length()} + 4;
  if (total > kMaxFrameBytes) return false;
  frame->clear();
  frame->push_back(static_cast<char>((total >> 8) & 0xFF));
  frame->push_back(static_cast<char>(total & 0xFF));
  frame->append(w.Bytes());
  frame->append("\r\n");
  return true;
}

bool BuildSocketPacket(const std::string& event_code, const ParamMap& params, std::string* packet,
                       PackError* error) {
  // Lets callers pass a null error.
  PackError dummy;
  PackError& err = error ? *error : dummy;
  err = PackError::kNone;
  if (event_code.empty()) {
    err = PackError::kEmptyEventCode;
    return false;
  }
  auto package = BuildRequestPackage(event_code, params, lumvar::StoredConfig().app_key);
  if (!package) {
    err = PackError::kEncode;
    return false;
  }
  TagWriter encoded;
  if (package->Write(encoded) != kTagOk) {
    err = PackError::kEncode;
    return false;
  }
  // No session key means no packet; key->key encrypts the body and key->wrapped travels in the
  // header.
  auto key = SessionKey::Get();
  if (!key) {
    err = PackError::kNoSessionKey;
    return false;
  }
  std::string body;
  if (!EncryptBody(encoded.Bytes(), key->key, &body)) {
    err = PackError::kCompress;
    return false;
  }
  std::string frame;
  if (!FrameSocketRequest(BuildSocketRequest(key->wrapped, std::move(body)), &frame)) {
    err = PackError::kTooLarge;
    return false;
  }
  *packet = std::move(frame);
  // packet is assigned only on this path, so every failure leaves it as it was.
  return true;
}

std::unique_ptr<SocketResponsePackage> ParseSocketResponse(const char* bytes, std::size_t length, bool* over_limit) {
  if (bytes == nullptr || length < 4) return nullptr;
  // Skips two bytes in front and two at the end; a reply of exactly 4 bytes yields an empty reader
  // and a package of defaults.
  TagReader in(bytes + 2, static_cast<long long>(length - 4));
  auto p = std::make_unique<SocketResponsePackage>();
  p->Read(in);  // a failed decode keeps what was read and the defaults
  if (over_limit != nullptr && in.TooDeep()) *over_limit = true;
  return p;
}

std::unique_ptr<ResponsePackage> ParseResponsePackage(const std::string& body, std::string_view key16,
                                                      bool* over_limit) {
  bool limit = false;
  // Only ever sets the caller's flag and never clears it.
  auto note = [&] {
    if (over_limit != nullptr && limit) *over_limit = true;
  };
  std::string plain;
  if (!DecryptBody(body, key16, &plain, &limit)) {
    note();
    return nullptr;
  }
  JovPacket envelope;
  int r = envelope.Decode(plain);
  // limit gathers causes across stages: an inflate cap hit here, depth limits in the later stages.
  limit = limit || envelope.too_deep;
  if (r != kTagOk) {
    note();
    return nullptr;
  }
  std::string detail;
  if (!envelope.FindDetail(&detail)) {
    note();
    return nullptr;
  }
  auto response = std::make_unique<ResponsePackage>();
  TagReader in(detail.data(), static_cast<long long>(detail.size()));
  r = in.ReadStruct([&](TagReader& inner) { return response->Read(inner); });
  limit = limit || in.TooDeep();
  note();
  if (r != kTagOk) return nullptr;
  return response;
}

// Uses the current session key; with no key it returns null and leaves over_limit untouched.
std::unique_ptr<ResponsePackage> ParseResponsePackage(const std::string& body, bool* over_limit) {
  auto key = SessionKey::Get();
  if (!key) return nullptr;
  return ParseResponsePackage(body, key->key, over_limit);
}
