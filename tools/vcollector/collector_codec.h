// The report service's side of the packet format: unwraps the session key
// with the service's private key, decrypts, inflates and decodes a request
// frame, and builds reply frames. Header-only so tests can use it directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "report/packet_crypto.h"
#include "report/report_structs.h"

namespace vcollector {

struct DecodedEvent {
  std::string app_key;
  std::string sdk_version;
  std::string platform;
  std::string event_code;
  std::int64_t event_time = 0;
  std::map<std::string, std::string> params;  // values as sent (escaped)
  std::map<std::string, std::string> header;
  std::string session_key;
};

// The frame's declared length must match; nothing on any failure.
inline std::optional<DecodedEvent> DecodeRequestFrame(const std::string& frame, const std::string& private_pem,
                                                      std::string* why = nullptr) {
  auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (frame.size() < 4) return fail("short frame");
  std::size_t declared = (std::size_t(std::uint8_t(frame[0])) << 8) | std::uint8_t(frame[1]);
  if (declared != frame.size()) return fail("length mismatch");
  if (frame[frame.size() - 2] != '\r' || frame[frame.size() - 1] != '\n') return fail("no CR LF");
  TagReader in(frame.data() + 2, static_cast<long long>(frame.size() - 4));
  SocketRequestPackage sock;
  if (sock.Read(in) != kTagOk) return fail("socket package");
  DecodedEvent ev;
  for (auto& [k, v] : sock.read_header) ev.header[k] = v;
  if (!RsaDecryptPrivate(ev.header["lumv_key"], private_pem, &ev.session_key) || ev.session_key.size() != 16) {
    return fail("session key");
  }
  std::string plain;
  if (!DecryptBody(sock.body, ev.session_key, &plain)) return fail("body");
  TagReader body(plain.data(), static_cast<long long>(plain.size()));
  RequestPackage package;
  if (package.Read(body) != kTagOk || package.events.Count() != 1) return fail("request package");
  ev.app_key = package.app_key;
  ev.sdk_version = package.sdk_version;
  ev.platform = package.platform;
  const std::string& element = package.events.elements[0];
  TagReader er(element.data(), static_cast<long long>(element.size()));
  EventRecord record;
  if (er.ReadStruct([&](TagReader& r) { return record.Read(r); }) != kTagOk) return fail("event record");
  ev.event_code = record.event_code;
  ev.event_time = record.event_time;
  for (auto& [k, v] : record.read_params) ev.params[k] = v;
  return ev;
}

// How a reply's envelope is made heavier than the codec reads.
enum class ReplyLoad {
  kNone,
  kInflates,  // a text of 17 MiB inside: the body inflates past the SDK's cap
  kNested,    // a map entry nested 100 structs deep, past the codec's limit
};

// A reply frame whose response package carries `result`, encrypted under
// the request's session key. Its data map holds the one "detail" entry; with
// `declared_entries` its count says that many instead. With `header_filler`
// the socket package's header map, which comes before the body, holds one
// entry of that many bytes; the frame's 16-bit length then keeps only the
// low bits of a longer frame's length.
inline std::string BuildReplyFrame(std::int32_t result, const std::string& key16, ReplyLoad load = ReplyLoad::kNone,
                                   std::optional<std::int32_t> declared_entries = std::nullopt,
                                   std::size_t header_filler = 0) {
  ResponsePackage response;
  response.result = result;
  response.s1 = result == -1 ? "refused" : "ok";
  TagWriter detail;
  detail.WriteStruct([&](TagWriter& w) { return response.Write(w); });
  JovPacket envelope;
  if (load == ReplyLoad::kInflates) envelope.f5.assign(17u << 20, ' ');
  envelope.data_map.emplace_back("detail", detail.Bytes());
  std::string plain;
  envelope.Encode(&plain, declared_entries);
  if (load == ReplyLoad::kNested) {
    // The map of tag 9 after the envelope's fields: one entry whose value
    // is a struct holding structs 100 deep.
    TagWriter extra;
    extra.WriteHead(kTagMap, 9);
    extra.WriteInt32(1, 0);
    extra.WriteString("x", 0);
    extra.WriteHead(kTagStructBegin, 1);
    for (int i = 0; i < 100; ++i) extra.WriteHead(kTagStructBegin, 0);
    for (int i = 0; i < 101; ++i) extra.WriteHead(kTagStructEnd, 0);
    plain += extra.Bytes();
    std::uint32_t len = static_cast<std::uint32_t>(plain.size());
    for (int i = 0; i < 4; ++i) plain[static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * (3 - i))) & 0xFF);
  }
  SocketResponsePackage sock;
  if (header_filler > 0) sock.header.Put("filler", std::string(header_filler, 'f'));
  EncryptBody(plain, key16, &sock.body);
  TagWriter w;
  sock.Write(w);
  std::size_t total = w.Length() + 4;
  std::string frame;
  frame.push_back(static_cast<char>((total >> 8) & 0xFF));
  frame.push_back(static_cast<char>(total & 0xFF));
  frame += w.Bytes();
  frame += "\r\n";
  return frame;
}

}  // namespace vcollector
