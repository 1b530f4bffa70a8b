// The structures that travel between the SDK and the report service, on the
// tag-length codec: the event record, the request package, the socket
// request and response packages, the reply envelope and the response package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/tag_buffer.h"
#include "report/tag_reader.h"
#include "report/tag_writer.h"

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// "event.EventRecord"
struct EventRecord {
  std::string s0, s1, s2;
  std::string event_code;      // 3
  std::int32_t i4 = 0;         // 4
  TagMap params;               // 5, raw texts (values escaped)
  std::string bytes6;          // 6, always empty
  std::int64_t event_time = 0; // 7
  std::int8_t flag = 1;        // 8
  std::int16_t number = 1;     // 9
  std::string s10;             // 10
  StringPairs read_params;     // 5 when read

  int Write(TagWriter& out) const;
  int Read(TagReader& in);
};

// "common.RequestPackage"
struct RequestPackage {
  std::int32_t constant = 0;     // 0
  std::string app_key;           // 1
  std::string s2;                // 2
  std::string sdk_version;       // 3
  TagArray events{"event.EventRecord"};  // 4, encoded structs
  std::string s5;                // 5
  TagMap m6;                     // 6
  std::string s7, s8, s9;        // 7..9
  std::string platform;          // 10

  void SetFixedFields(const std::string& key);
  int Write(TagWriter& out) const;
  int Read(TagReader& in);
};

// "common.SocketRequestPackage"
struct SocketRequestPackage {
  TagMap header;       // 0
  std::string body;    // 1
  StringPairs read_header;

  int Write(TagWriter& out) const;
  int Read(TagReader& in);
};

// "common.SocketResponsePackage"
struct SocketResponsePackage {
  std::int32_t code = 0;   // 0
  TagMap header;           // 1
  std::string body;        // 2
  std::string s3;          // 3, written only when not empty

  int Write(TagWriter& out) const;
  int Read(TagReader& in);
};

// "common.ResponsePackage"
struct ResponsePackage {
  std::int32_t result = 0;   // 0, written as int8
  std::string s1;            // 1
  std::int64_t i2 = 0;       // 2
  std::string s3;            // 3

  int Write(TagWriter& out) const;
  int Read(TagReader& in);
};

// The reply envelope: a 4-byte big-endian length, then these fields bare.
struct JovPacket {
  // The most entries of the data map that are read.
  static constexpr std::int32_t kMaxDataEntries = 65536;

  std::uint32_t length = 0;
  std::int16_t f1 = 2;
  std::int8_t f2 = 0;
  std::int32_t f3 = 0;
  std::int32_t f4 = 0;
  std::string f5, f6;
  std::string data;            // 7: the encoded data map
  std::int32_t f8 = 0;
  TagMap m9, m10;
  StringPairs data_map;        // the data map, values as raw bytes
  bool too_deep = false;       // a read stopped at the codec's nesting limit

  // Decodes a reply body (after decryption and decompression).
  int Decode(const std::string& bytes);
  int ReadDataMap();
  // The whole body: length prefix and fields, the data map written from
  // `data_map`, its count being the number of entries unless
  // `declared_entries` says another (as a reply that claims more entries
  // than it holds).
  int Encode(std::string* out, std::optional<std::int32_t> declared_entries = std::nullopt) const;
  // The first "detail" entry of the data map.
  bool FindDetail(std::string* bytes) const;
};
