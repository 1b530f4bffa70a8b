/*
 * Decodes tag-length input held as a private copy with a 32-bit read position. Each field starts
 * with a head giving its type and tag, followed by a fixed-width big-endian value or a length and
 * bytes. Read methods find a field by skipping forward to its tag, consume the head, then read the
 * value. Skipping walks nested maps, lists and structs under a depth limit that sets too_deep_.
 * Failures write a message into error_ and return -3, and a missing optional field returns kTagOk
 * with the output untouched. ReadMap, ReadList and ReadStruct keep nested fields as encoded bytes
 * for another reader.
 */
#include "report/tag_reader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {
// Deepest nesting of maps, lists and structs accepted while stepping over
// fields; deeper input is hostile.
constexpr int kMaxDepth = 64;
// The largest length a four-byte-length string may claim in ReadString; a larger one fails before
// its bytes are checked.
constexpr std::uint32_t kMaxLongString = 104857600;  // 0x6400000
}  // namespace

int TagReader::SetInput(const void* bytes, long long length) {
  if (length < 0 || (bytes == nullptr && length > 0)) return kTagBadArgument;
  // Positions are 32-bit, so longer input is rejected; new input restarts at position 0 with the
  // message cleared.
  if (static_cast<unsigned long long>(length) > std::numeric_limits<std::uint32_t>::max()) return kTagBadArgument;
  input_.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
  position_ = 0;
  error_[0] = 0;
  return kTagOk;
}

// Formats into the fixed error_ buffer, cutting long messages, and returns the decode error so
// callers can return it directly.
int TagReader::Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(error_, sizeof(error_), format, args);
  va_end(args);
  return kTagDecodeError;
}

int TagReader::FailTooDeep(const char* what) {
  too_deep_ = true;
  return Fail("%s nested too deep", what);
}

int TagReader::Overflow() {
  return Fail("buffer overflow when peekBuf, over %u.", static_cast<unsigned>(input_.size()));
}

// Reads a head without moving the position. The low nibble is the type and the high nibble the
// tag; a high nibble of 15 means the tag is in the next byte. Example: 0x16 is type 6 (String1)
// with tag 1, and 0xF2 0x14 is type 2 with tag 20 and head length 2.
int TagReader::PeekHead(std::uint8_t* type, std::uint8_t* tag, std::uint32_t* head_length) {
  if (!Need(1)) return Overflow();
  auto b = static_cast<std::uint8_t>(input_[position_]);
  *type = b & 0x0F;
  if ((b >> 4) == 15) {
    if (!Need(2)) return Overflow();
    *tag = static_cast<std::uint8_t>(input_[position_ + 1]);
    *head_length = 2;
  } else {
    *tag = b >> 4;
    *head_length = 1;
  }
  return kTagOk;
}

int TagReader::PeekBytes(void* destination, std::size_t length, std::size_t offset) {
  // Compares by subtraction from the bytes left, so a large offset or length cannot wrap the sum.
  if (offset > input_.size() - position_ || length > input_.size() - position_ - offset) return Overflow();
  std::memcpy(destination, input_.data() + position_ + offset, length);
  return kTagOk;
}

// Stores the head in head_type_ and head_tag_, which the Read methods inspect after calling this.
int TagReader::ConsumeHead() {
  std::uint32_t len = 0;
  int r = PeekHead(&head_type_, &head_tag_, &len);
  if (r == kTagOk) position_ += len;
  return r;
}

// Big-endian: bytes 01 02 with bytes = 2 give 258; the position moves only on success.
int TagReader::ReadUnsigned(int bytes, std::uint64_t* value) {
  if (!Need(static_cast<std::size_t>(bytes))) return Overflow();
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(input_[position_ + i]);
  position_ += static_cast<std::uint32_t>(bytes);
  *value = v;
  return kTagOk;
}

// A struct's fields come in ascending tag order, so a larger tag or the struct end means the tag
// is not there; the head of a found field is left unread.
int TagReader::SkipToTag(std::uint8_t tag) {
  for (;;) {
    std::uint8_t type = 0, t = 0;
    std::uint32_t len = 0;
    int r = PeekHead(&type, &t, &len);
    if (r != kTagOk) return r;
    if (t == tag && type != kTagStructEnd) return kTagOk;
    if (t > tag || type == kTagStructEnd) return Fail("tag %d not found", tag);
    position_ += len;
    r = SkipFieldAt(type, 0);
    if (r != kTagOk) return r;
  }
}

int TagReader::SkipField(std::uint8_t type) { return SkipFieldAt(type, 0); }

int TagReader::SkipToStructEnd() { return SkipToStructEndAt(0); }

// level counts open structs, starting with the one already entered; the depth limit adds the
// caller's depth to this level.
int TagReader::SkipToStructEndAt(int depth) {
  int level = 1;
  while (level > 0) {
    int r = ConsumeHead();
    if (r != kTagOk) return r;
    if (head_type_ == kTagStructBegin) {
      if (++level + depth > kMaxDepth) return FailTooDeep("struct");
    } else if (head_type_ == kTagStructEnd) {
      --level;
    } else {
      r = SkipFieldAt(head_type_, depth + level);
      if (r != kTagOk) return r;
    }
  }
  return kTagOk;
}

int TagReader::SkipFieldAt(std::uint8_t type, int depth) {
  if (depth > kMaxDepth) return FailTooDeep("field");
  // Checks the byte count against what is left before moving, so a declared length past the end
  // fails.
  auto skip = [this](std::uint64_t n) {
    if (n > input_.size() - position_) return Overflow();
    position_ += static_cast<std::uint32_t>(n);
    return kTagOk;
  };
  std::uint64_t n = 0;
  int r = kTagOk;
  switch (type) {
    case kTagInt8: return skip(1);
    case kTagInt16: return skip(2);
    case kTagInt32:
    case kTagFloat: return skip(4);
    case kTagInt64:
    case kTagDouble: return skip(8);
    case kTagStructEnd:
    case kTagZero: return kTagOk;
    case kTagString1:
      r = ReadUnsigned(1, &n);
      return r != kTagOk ? r : skip(n);
    case kTagString4:
      r = ReadUnsigned(4, &n);
      return r != kTagOk ? r : skip(n);
    case kTagMap:
    case kTagList: {
      std::int32_t count = 0;
      // The element count is itself an Int32 field with tag 0 right after the head.
      r = ReadInt32(&count, 0, true);
      if (r != kTagOk) return r;
      if (count < 1) return kTagOk;
      // Every field takes at least one byte: a count beyond the rest of the
      // input cannot be honest.
      std::uint64_t fields = static_cast<std::uint64_t>(count) * (type == kTagMap ? 2u : 1u);
      if (fields > input_.size() - position_) return Overflow();
      for (std::uint64_t i = 0; i < fields; ++i) {
        r = ConsumeHead();
        if (r != kTagOk) return r;
        r = SkipFieldAt(head_type_, depth + 1);
        if (r != kTagOk) return r;
      }
      return kTagOk;
    }
    case kTagStructBegin: return SkipToStructEndAt(depth + 1);
    // A simple list is an Int8 head, then an Int32 size with tag 0, then that many raw bytes.
    case kTagSimpleList: {
      std::uint8_t et = 0, etag = 0;
      std::uint32_t len = 0;
      r = PeekHead(&et, &etag, &len);
      if (r != kTagOk) return r;
      if (et != kTagInt8) return Fail("skipField with invalid type, type value: %d, %d.", type, et);
      position_ += len;
      std::int32_t size = 0;
      r = ReadInt32(&size, 0, true);
      if (r != kTagOk) return r;
      if (size < 0) return Fail("invalid size, tag: 0, type: %d, %d, size: %d", type, et, size);
      return skip(static_cast<std::uint64_t>(size));
    }
    default: return Fail("skipField with invalid type, type value:%d.", type);
  }
}

// A missing optional field gives kTagAbsent, which the typed readers turn into kTagOk without
// writing their output.
int TagReader::ReadHeadAt(std::uint8_t tag, bool required) {
  int r = SkipToTag(tag);
  if (r != kTagOk) {
    if (!required) return kTagAbsent;
    return Fail("require field not exist, tag: %d", tag);
  }
  return ConsumeHead();
}

// Accepts any integer encoding no wider than widest and sign-extends it, and kTagZero gives 0.
// Example: an Int32 read that finds Int8 byte 0xFF returns -1, while an Int16 read that finds an
// Int32 fails with a type mismatch.
int TagReader::ReadIntegerOf(std::int64_t* value, std::uint8_t tag, bool required, std::uint8_t widest,
                             const char* name) {
  int r = ReadHeadAt(tag, required);
  if (r != kTagOk) return r;
  std::uint64_t raw = 0;
  switch (head_type_) {
    case kTagZero: *value = 0; return kTagOk;
    case kTagInt8:
      if (widest < kTagInt8) break;
      r = ReadUnsigned(1, &raw);
      if (r == kTagOk) *value = static_cast<std::int8_t>(raw);
      return r;
    case kTagInt16:
      if (widest < kTagInt16) break;
      r = ReadUnsigned(2, &raw);
      if (r == kTagOk) *value = static_cast<std::int16_t>(raw);
      return r;
    case kTagInt32:
      if (widest < kTagInt32) break;
      r = ReadUnsigned(4, &raw);
      if (r == kTagOk) *value = static_cast<std::int32_t>(raw);
      return r;
    case kTagInt64:
      if (widest < kTagInt64) break;
      r = ReadUnsigned(8, &raw);
      if (r == kTagOk) *value = static_cast<std::int64_t>(raw);
      return r;
    default: break;
  }
  return Fail("read '%s' type mismatch, tag: %d, get type: %d.", name, tag, head_type_);
}

// Int8 fields are always optional here; a missing one leaves *value as it was.
int TagReader::ReadInt8(std::int8_t* value, std::uint8_t tag) {
  std::int64_t v = 0;
  int r = ReadIntegerOf(&v, tag, false, kTagInt8, "Char");
  if (r == kTagAbsent) return kTagOk;
  if (r == kTagOk) *value = static_cast<std::int8_t>(v);
  return r;
}

int TagReader::ReadInt16(std::int16_t* value, std::uint8_t tag, bool required) {
  std::int64_t v = 0;
  int r = ReadIntegerOf(&v, tag, required, kTagInt16, "Short");
  if (r == kTagAbsent) return kTagOk;
  if (r == kTagOk) *value = static_cast<std::int16_t>(v);
  return r;
}

int TagReader::ReadInt32(std::int32_t* value, std::uint8_t tag, bool required) {
  std::int64_t v = 0;
  int r = ReadIntegerOf(&v, tag, required, kTagInt32, "Int32");
  if (r == kTagAbsent) return kTagOk;
  if (r == kTagOk) *value = static_cast<std::int32_t>(v);
  return r;
}

// Int64 fields are always required, so a missing one is an error.
int TagReader::ReadInt64(std::int64_t* value, std::uint8_t tag) {
  std::int64_t v = 0;
  int r = ReadIntegerOf(&v, tag, true, kTagInt64, "Int64");
  if (r == kTagOk) *value = v;
  return r;
}

// String1 carries a one-byte length and String4 a four-byte length; all the string's bytes must be
// in the input.
int TagReader::ReadString(std::string* value, std::uint8_t tag, bool required) {
  int r = ReadHeadAt(tag, required);
  if (r == kTagAbsent) return kTagOk;
  if (r != kTagOk) return r;
  std::uint64_t len = 0;
  if (head_type_ == kTagString1) {
    r = ReadUnsigned(1, &len);
  } else if (head_type_ == kTagString4) {
    r = ReadUnsigned(4, &len);
    if (r == kTagOk && len > kMaxLongString) {
      return Fail("invalid string size, tag: %d, size: %d", tag, static_cast<int>(len));
    }
  } else {
    return Fail("read 'string' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  }
  if (r != kTagOk) return r;
  if (!Need(len)) return Overflow();
  value->assign(input_.data() + position_, static_cast<std::size_t>(len));
  position_ += static_cast<std::uint32_t>(len);
  return kTagOk;
}

// Entries are appended to *map, each key and value stored with its head as encoded bytes. A count
// whose entries, at two bytes each, would not fit in the bytes left is rejected.
int TagReader::ReadMap(TagMap* map, std::uint8_t tag, bool required) {
  if (map == nullptr) return kTagBadArgument;
  int r = ReadHeadAt(tag, required);
  if (r == kTagAbsent) return kTagOk;
  if (r != kTagOk) return r;
  if (head_type_ != kTagMap) return Fail("read 'map' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  std::int32_t count = 0;
  r = ReadInt32(&count, 0, true);
  if (r != kTagOk) return r;
  // Each entry is at least two one-byte fields.
  if (count < 0 || static_cast<std::uint64_t>(count) * 2 > input_.size() - position_) {
    return Fail("invalid map, tag: %d, size: %d", tag, count);
  }
  for (std::int32_t i = 0; i < count; ++i) {
    for (TagArray* target : {&map->keys, &map->values}) {
      std::uint32_t start = position_;
      r = ConsumeHead();
      if (r == kTagOk) r = SkipFieldAt(head_type_, 1);
      if (r != kTagOk) return r;
      target->Append(input_.data() + start, position_ - start);
    }
  }
  return kTagOk;
}

// Each stored key and value must be exactly one string field; entries before a failing one stay in
// *entries.
int TagReader::ReadStringMap(std::vector<std::pair<std::string, std::string>>* entries, std::uint8_t tag,
                             bool required) {
  TagMap map;
  int r = ReadMap(&map, tag, required);
  if (r != kTagOk) return r;
  for (std::size_t i = 0; i < map.keys.elements.size(); ++i) {
    std::string k, v;
    if (!DecodeStringField(map.keys.elements[i], &k) || !DecodeStringField(map.values.elements[i], &v)) {
      return Fail("read 'map' type mismatch, tag: %d, get type: %d.", tag, kTagMap);
    }
    entries->emplace_back(std::move(k), std::move(v));
  }
  return kTagOk;
}

// Reads the field under its own tag, whatever that is, and fails if bytes remain after the string.
bool TagReader::DecodeStringField(std::string_view encoded, std::string* text) {
  TagReader r(encoded.data(), static_cast<long long>(encoded.size()));
  std::uint8_t type = 0, tag = 0;
  std::uint32_t len = 0;
  if (r.PeekHead(&type, &tag, &len) != kTagOk) return false;
  return r.ReadString(text, tag, true) == kTagOk && r.Position() == encoded.size();
}

// The list's size bytes are copied into *value as they stand.
int TagReader::ReadSimpleList(std::string* value, std::uint8_t tag) {
  int r = ReadHeadAt(tag, true);
  if (r != kTagOk) return r;
  if (head_type_ != kTagSimpleList) return Fail("type mismatch, tag: %d, type: %d", tag, head_type_);
  std::uint8_t et = 0, etag = 0;
  std::uint32_t len = 0;
  r = PeekHead(&et, &etag, &len);
  if (r != kTagOk) return r;
  if (et != kTagInt8) return Fail("type mismatch, tag: %d, type: %d, %d", tag, kTagSimpleList, et);
  position_ += len;
  std::int32_t size = 0;
  r = ReadInt32(&size, 0, true);
  if (r != kTagOk) return r;
  if (size < 0) return Fail("invalid size, tag: %d, type: %d, %d, size: %d", tag, kTagSimpleList, et, size);
  if (!Need(static_cast<std::size_t>(size))) return Overflow();
  value->assign(input_.data() + position_, static_cast<std::size_t>(size));
  position_ += static_cast<std::uint32_t>(size);
  return kTagOk;
}

// Elements are appended as encoded fields with their heads. A count above the bytes left is
// rejected, because each element takes at least one byte.
int TagReader::ReadList(TagArray* list, std::uint8_t tag) {
  if (list == nullptr) return kTagBadArgument;
  int r = ReadHeadAt(tag, true);
  if (r != kTagOk) return r;
  if (head_type_ != kTagList) return Fail("read 'vector' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  std::int32_t count = 0;
  r = ReadInt32(&count, 0, true);
  if (r != kTagOk) return r;
  if (count < 0 || static_cast<std::uint64_t>(count) > input_.size() - position_) {
    return Fail("invalid size, tag: %d, type: %d, size: %d", tag, kTagList, count);
  }
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint32_t start = position_;
    r = ConsumeHead();
    if (r == kTagOk) r = SkipFieldAt(head_type_, 1);
    if (r != kTagOk) return r;
    list->Append(input_.data() + start, position_ - start);
  }
  return kTagOk;
}

// First finds the struct's extent by counting begin and end heads, then runs reader on a fresh
// reader over the body without its end marker. This reader is already past the end marker,
// whatever reader consumes, and a too-deep mark in the inner reader is carried out.
int TagReader::ReadStruct(const std::function<int(TagReader&)>& reader, std::uint8_t tag) {
  if (!reader) return kTagBadArgument;
  int r = ReadHeadAt(tag, true);
  if (r != kTagOk) return r;
  if (head_type_ != kTagStructBegin) {
    return Fail("read 'struct' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  }
  std::uint32_t start = position_;
  std::uint32_t before_end = position_;
  int level = 1;
  while (level > 0) {
    before_end = position_;
    r = ConsumeHead();
    if (r != kTagOk) return r;
    if (head_type_ == kTagStructBegin) {
      if (++level > kMaxDepth) return FailTooDeep("struct");
    } else if (head_type_ == kTagStructEnd) {
      --level;
    } else {
      r = SkipFieldAt(head_type_, level);
      if (r != kTagOk) return r;
    }
  }
  TagReader inner(input_.data() + start, before_end - start);
  r = reader(inner);
  if (inner.too_deep_) too_deep_ = true;
  return r;
}
