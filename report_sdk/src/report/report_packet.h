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
// when the reply is shorter than its framing. `over_limit` (when given) is
// set when the decoding stopped at the codec's nesting limit: such a reply
// was not read, which is not the same as unreadable.
std::unique_ptr<SocketResponsePackage> ParseSocketResponse(const char* bytes, std::size_t length,
                                                           bool* over_limit = nullptr);
// Decrypts and unwraps the body; null when anything fails. `over_limit` is
// set when it failed at a limit: the body inflated past kMaxInflatedBytes
// or nested deeper than the codec reads.
std::unique_ptr<ResponsePackage> ParseResponsePackage(const std::string& body, bool* over_limit = nullptr);
std::unique_ptr<ResponsePackage> ParseResponsePackage(const std::string& body, std::string_view key16,
                                                      bool* over_limit = nullptr);
