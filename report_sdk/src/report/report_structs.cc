/*
 * Reads and writes the report structs field by field in ascending tag order through the tag codec.
 * Each Write or Read chains its calls and stops at the first result other than kTagOk, which it
 * returns; the fields after that point keep their earlier values. Writes and reads are not exact
 * mirrors in every struct, so a change to one side must be checked against the other. JovPacket
 * adds a 4-byte length in front and keeps a list of named byte entries, which FindDetail searches.
 */
#include "report/report_structs.h"

#include <algorithm>

namespace {
// Used for every TagMap field, so they are all written the same way.
int WriteStringMap(TagWriter& out, const TagMap& map, std::uint8_t tag) { return out.WriteMap(map, tag); }
}  // namespace

int EventRecord::Write(TagWriter& out) const {
  int r = out.WriteString(s0, 0);
  if (r == kTagOk) r = out.WriteString(s1, 1);
  if (r == kTagOk) r = out.WriteString(s2, 2);
  if (r == kTagOk) r = out.WriteString(event_code, 3);
  if (r == kTagOk) r = out.WriteInt32(i4, 4);
  if (r == kTagOk) r = WriteStringMap(out, params, 5);
  if (r == kTagOk) r = out.WriteSimpleList(bytes6, 6);
  if (r == kTagOk) r = out.WriteInt64(event_time, 7);
  if (r == kTagOk) r = out.WriteInt8(flag, 8);
  if (r == kTagOk) r = out.WriteInt32(number, 9);
  if (r == kTagOk) r = out.WriteString(s10, 10);
  return r;
}

// Tag 5 is read into read_params rather than params, tag 6 is not read, and tag 9 is read through
// ReadInt16 although Write uses WriteInt32.
int EventRecord::Read(TagReader& in) {
  int r = in.ReadString(&s0, 0, false);
  if (r == kTagOk) r = in.ReadString(&s1, 1, false);
  if (r == kTagOk) r = in.ReadString(&s2, 2, false);
  if (r == kTagOk) r = in.ReadString(&event_code, 3, true);
  if (r == kTagOk) r = in.ReadInt32(&i4, 4, false);
  if (r == kTagOk) r = in.ReadStringMap(&read_params, 5, false);
  if (r == kTagOk) r = in.ReadInt64(&event_time, 7);
  if (r == kTagOk) r = in.ReadInt8(&flag, 8);
  if (r == kTagOk) r = in.ReadInt16(&number, 9, false);
  if (r == kTagOk) r = in.ReadString(&s10, 10, false);
  return r;
}

// These values are written into every request that BuildRequestPackage makes; only the key comes
// from the caller.
void RequestPackage::SetFixedFields(const std::string& key) {
  constant = 2;
  app_key = key;
  sdk_version = "1.1.2.3";
  platform = "win";
}

int RequestPackage::Write(TagWriter& out) const {
  int r = out.WriteInt32(constant, 0);
  if (r == kTagOk) r = out.WriteString(app_key, 1);
  if (r == kTagOk) r = out.WriteString(s2, 2);
  if (r == kTagOk) r = out.WriteString(sdk_version, 3);
  if (r == kTagOk) r = out.WriteList(events, 4);
  if (r == kTagOk) r = out.WriteString(s5, 5);
  if (r == kTagOk) r = WriteStringMap(out, m6, 6);
  if (r == kTagOk) r = out.WriteString(s7, 7);
  if (r == kTagOk) r = out.WriteString(s8, 8);
  if (r == kTagOk) r = out.WriteString(s9, 9);
  if (r == kTagOk) r = out.WriteString(platform, 10);
  return r;
}

int RequestPackage::Read(TagReader& in) {
  int r = in.ReadInt32(&constant, 0, true);
  if (r == kTagOk) r = in.ReadString(&app_key, 1, true);
  if (r == kTagOk) r = in.ReadString(&s2, 2, true);
  if (r == kTagOk) r = in.ReadString(&sdk_version, 3, true);
  if (r == kTagOk) r = in.ReadList(&events, 4);
  if (r == kTagOk) r = in.ReadString(&s5, 5, false);
  if (r == kTagOk) r = in.ReadMap(&m6, 6, false);
  if (r == kTagOk) r = in.ReadString(&s7, 7, false);
  if (r == kTagOk) r = in.ReadString(&s8, 8, false);
  if (r == kTagOk) r = in.ReadString(&s9, 9, false);
  if (r == kTagOk) r = in.ReadString(&platform, 10, false);
  return r;
}

int SocketRequestPackage::Write(TagWriter& out) const {
  int r = WriteStringMap(out, header, 0);
  if (r == kTagOk) r = out.WriteSimpleList(body, 1);
  return r;
}

int SocketRequestPackage::Read(TagReader& in) {
  int r = in.ReadStringMap(&read_header, 0, true);
  if (r == kTagOk) r = in.ReadSimpleList(&body, 1);
  return r;
}

int SocketResponsePackage::Write(TagWriter& out) const {
  int r = out.WriteInt32(code, 0);
  if (r == kTagOk) r = WriteStringMap(out, header, 1);
  if (r == kTagOk) r = out.WriteSimpleList(body, 2);
  // s3 is written only when it is non-empty; Read treats its absence like any other field read
  // with false.
  if (r == kTagOk && !s3.empty()) r = out.WriteString(s3, 3);
  return r;
}

int SocketResponsePackage::Read(TagReader& in) {
  int r = in.ReadInt32(&code, 0, true);
  if (r == kTagOk) r = in.ReadMap(&header, 1, true);
  if (r == kTagOk) r = in.ReadSimpleList(&body, 2);
  if (r == kTagOk) r = in.ReadString(&s3, 3, false);
  return r;
}

int ResponsePackage::Write(TagWriter& out) const {
  int r = out.WriteInt8(static_cast<std::int8_t>(result), 0);
  if (r == kTagOk) r = out.WriteString(s1, 1);
  if (r == kTagOk) r = out.WriteInt64(i2, 2);
  if (r == kTagOk) r = out.WriteString(s3, 3);
  return r;
}

int ResponsePackage::Read(TagReader& in) {
  // result is read as an Int32, although Write stores it as an Int8.
  int r = in.ReadInt32(&result, 0, true);
  if (r == kTagOk) r = in.ReadString(&s1, 1, true);
  if (r == kTagOk) r = in.ReadInt64(&i2, 2);
  if (r == kTagOk) r = in.ReadString(&s3, 3, true);
  return r;
}

int JovPacket::Decode(const std::string& bytes) {
  if (bytes.size() < 4) return kTagDecodeError;
  // Big-endian: 00 00 01 2C gives 300. The value is stored but not compared with bytes.size().
  length = (std::uint32_t(std::uint8_t(bytes[0])) << 24) | (std::uint32_t(std::uint8_t(bytes[1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[2])) << 8) | std::uint32_t(std::uint8_t(bytes[3]));
  TagReader in(bytes.data() + 4, static_cast<long long>(bytes.size() - 4));
  int r = in.ReadInt16(&f1, 1, true);
  if (r == kTagOk) r = in.ReadInt8(&f2, 2);
  if (r == kTagOk) r = in.ReadInt32(&f3, 3, false);
  if (r == kTagOk) r = in.ReadInt32(&f4, 4, true);
  if (r == kTagOk) r = in.ReadString(&f5, 5, true);
  if (r == kTagOk) r = in.ReadString(&f6, 6, true);
  if (r == kTagOk) r = in.ReadSimpleList(&data, 7);
  if (r == kTagOk) r = in.ReadInt32(&f8, 8, false);
  if (r == kTagOk) r = in.ReadMap(&m9, 9, false);
  if (r == kTagOk) r = in.ReadMap(&m10, 10, false);
  too_deep = too_deep || in.TooDeep();
  if (r != kTagOk) return r;
  // The fixed fields are decoded first, and then the data bytes from tag 7 are parsed into
  // data_map.
  return ReadDataMap();
}

int JovPacket::ReadDataMap() {
  TagReader in(data.data(), static_cast<long long>(data.size()));
  int r = in.ReadHeadAt(0, false);
  too_deep = too_deep || in.TooDeep();
  // A data block with no head at tag 0 counts as success with an empty data_map.
  if (r == kTagAbsent) return kTagOk;
  if (r != kTagOk) return r;
  if (in.HeadType() != kTagMap) return kTagDecodeError;
  std::int32_t count = 0;
  r = in.ReadInt32(&count, 0, true);
  if (r != kTagOk) return r;
  // Every declared entry is read, its key and its value, and kept even when
  // one of them cannot be read: a count larger than the entries the map
  // holds still leaves the entries before the end. Once an entry moves the
  // reader no further, every later one would be the same empty entry, so
  // the reading ends there; and it ends at kMaxDataEntries, far more than
  // any reply holds, so that a hostile body cannot fill memory with them.
  const std::int32_t entries = std::min(count, kMaxDataEntries);
  for (std::int32_t i = 0; i < entries; ++i) {
    const std::uint32_t before = in.Position();
    std::string key, value;
    in.ReadString(&key, 0, true);
    in.ReadSimpleList(&value, 1);
    data_map.emplace_back(std::move(key), std::move(value));
    if (in.Position() == before) break;
  }
  too_deep = too_deep || in.TooDeep();
  return kTagOk;
}

int JovPacket::Encode(std::string* out, std::optional<std::int32_t> declared_entries) const {
  TagWriter data_writer;
  int r = data_writer.WriteHead(kTagMap, 0);
  // declared_entries lets the count written differ from the entries that follow; m9 and m10 are
  // not written.
  if (r == kTagOk) r = data_writer.WriteInt32(declared_entries.value_or(static_cast<std::int32_t>(data_map.size())), 0);
  for (const auto& [k, v] : data_map) {
    if (r == kTagOk) r = data_writer.WriteString(k, 0);
    if (r == kTagOk) r = data_writer.WriteSimpleList(v, 1);
  }
  TagWriter w;
  if (r == kTagOk) r = w.WriteInt16(f1, 1);
  if (r == kTagOk) r = w.WriteInt8(f2, 2);
  if (r == kTagOk) r = w.WriteInt32(f3, 3);
  if (r == kTagOk) r = w.WriteInt32(f4, 4);
  if (r == kTagOk) r = w.WriteString(f5, 5);
  if (r == kTagOk) r = w.WriteString(f6, 6);
  if (r == kTagOk) r = w.WriteSimpleList(data_writer.Bytes(), 7);
  if (r == kTagOk) r = w.WriteInt32(f8, 8);
  if (r != kTagOk) return r;
  // The length includes its own 4 bytes, the same form that Decode reads.
  std::uint32_t len = w.Length() + 4;
  out->clear();
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  out->append(w.Bytes());
  return kTagOk;
}

bool JovPacket::FindDetail(std::string* bytes) const {
  for (const auto& [k, v] : data_map) {
    // The first entry named "detail" wins, and any later duplicates are ignored.
    if (k == "detail") {
      *bytes = v;
      return true;
    }
  }
  return false;
}
