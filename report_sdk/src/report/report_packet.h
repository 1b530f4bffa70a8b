// One event as a framed, encrypted report packet, and the service's reply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "report/report_structs.h"

using ParamMap = std::map<std::string, std::string>;

// Largest frame the 16-bit length can describe.
constexpr std::size_t kMaxFrameBytes = 65535;

// Why packing failed.
enum class PackError { kNone, kEmptyEventCode, kNoSessionKey, kEncode, kCompress, kTooLarge };

// Builds the request frame of one event into `packet`. False (and `packet`
// untouched) on failure; `error` tells why.
bool BuildSocketPacket(const std::string& event_code, const ParamMap& params, std::string* packet,
                       PackError* error = nullptr);

// Steps of packing, each usable alone.
std::int64_t EventTimeOf(const ParamMap& params);
std::string UrlEscape(std::string_view value);
std::unique_ptr<RequestPackage> BuildRequestPackage(const std::string& event_code, const ParamMap& params,
                                                    const std::string& app_key);
// The header map of the socket request package.
SocketRequestPackage BuildSocketRequest(const std::string& wrapped_key, std::string body);
// Length (16-bit big-endian, whole frame), encoded package, CR LF; false over
// 65535 bytes.
bool FrameSocketRequest(const SocketRequestPackage& package, std::string* frame);

// Decodes a reply frame (2 bytes in front and at the end are skipped). Null
// when the reply is shorter than its framing.
std::unique_ptr<SocketResponsePackage> ParseSocketResponse(const char* bytes, std::size_t length);
// Decrypts and unwraps the body; null when anything fails.
std::unique_ptr<ResponsePackage> ParseResponsePackage(const std::string& body);
std::unique_ptr<ResponsePackage> ParseResponsePackage(const std::string& body, std::string_view key16);
