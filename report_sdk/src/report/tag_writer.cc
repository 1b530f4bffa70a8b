/*
 * Encodes values into a growing byte buffer as tag-length fields: a head holding a 4-bit type and
 * a tag, then a big-endian payload in the form the type names. Integers drop to the narrowest type
 * that holds them, strings carry a one- or four-byte length, and maps, lists and structs are heads
 * around nested fields or already-encoded bytes. A composite writer stops at its first failed
 * step.
 */
#include "report/tag_writer.h"

#include <limits>

// Most significant byte first, only the low `bytes` bytes: 300 with 2 gives 0x01 0x2C.
void TagWriter::PutBigEndian(std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) buffer_.bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

int TagWriter::WriteHead(std::uint8_t type, std::uint8_t tag) {
  // The type shares a byte with the tag, so it must fit in four bits.
  if (type > 15) return kTagBadArgument;
  // A tag below 15 sits in the high nibble (type 6, tag 3 gives 0x36); a high nibble of 15 means
  // the tag follows in its own byte (tag 20 gives 0xF6 0x14).
  if (tag < 15) {
    buffer_.bytes.push_back(static_cast<char>((tag << 4) | type));
  } else {
    buffer_.bytes.push_back(static_cast<char>(0xF0 | type));
    buffer_.bytes.push_back(static_cast<char>(tag));
  }
  return kTagOk;
}

int TagWriter::WriteInt8(std::int8_t value, std::uint8_t tag) {
  // Zero has no payload: the head's type alone carries it.
  if (value == 0) return WriteHead(kTagZero, tag);
  int r = WriteHead(kTagInt8, tag);
  if (r == kTagOk) PutBigEndian(static_cast<std::uint8_t>(value), 1);
  return r;
}

int TagWriter::WriteInt16(std::int16_t value, std::uint8_t tag) {
  // Each width hands values that fit a narrower type down, so 300 from WriteInt64 ends as an Int16
  // head and two bytes.
  if (value >= -128 && value <= 127) return WriteInt8(static_cast<std::int8_t>(value), tag);
  int r = WriteHead(kTagInt16, tag);
  if (r == kTagOk) PutBigEndian(static_cast<std::uint16_t>(value), 2);
  return r;
}

int TagWriter::WriteInt32(std::int32_t value, std::uint8_t tag) {
  if (value >= -32768 && value <= 32767) return WriteInt16(static_cast<std::int16_t>(value), tag);
  int r = WriteHead(kTagInt32, tag);
  if (r == kTagOk) PutBigEndian(static_cast<std::uint32_t>(value), 4);
  return r;
}

int TagWriter::WriteInt64(std::int64_t value, std::uint8_t tag) {
  if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()) {
    return WriteInt32(static_cast<std::int32_t>(value), tag);
  }
  int r = WriteHead(kTagInt64, tag);
  if (r == kTagOk) PutBigEndian(static_cast<std::uint64_t>(value), 8);
  return r;
}

int TagWriter::WriteLength(std::uint64_t length) {
  if (length < 256) {
    PutBigEndian(length, 1);
  } else {
    if (length > 0xFFFFFFFFull) return kTagBadArgument;
    PutBigEndian(length, 4);
  }
  return kTagOk;
}

int TagWriter::WriteString(const void* bytes, long long length, std::uint8_t tag) {
  if (length < 0 || (bytes == nullptr && length > 0) || static_cast<unsigned long long>(length) > 0xFFFFFFFFull) {
    return kTagBadArgument;
  }
  // The head's type must match WriteLength's 256 threshold, so a reader knows whether one or four
  // length bytes follow.
  int r = WriteHead(length < 256 ? kTagString1 : kTagString4, tag);
  if (r != kTagOk) return r;
  r = WriteLength(static_cast<std::uint64_t>(length));
  if (r != kTagOk) return r;
  return AppendBytes(bytes, length);
}

int TagWriter::WriteMap(const TagMap& map, std::uint8_t tag) {
  // Keys and values pair by index, so unequal counts are refused before anything is written.
  if (map.keys.elements.size() != map.values.elements.size()) return kTagBadArgument;
  int r = WriteHead(kTagMap, tag);
  // The count goes first as tag 0, then each key as tag 0 and its value as tag 1.
  if (r == kTagOk) r = WriteInt32(map.Count(), 0);
  for (std::size_t i = 0; r == kTagOk && i < map.keys.elements.size(); ++i) {
    r = WriteString(map.keys.elements[i], 0);
    if (r == kTagOk) r = WriteString(map.values.elements[i], 1);
  }
  return r;
}

int TagWriter::WriteSimpleList(const void* bytes, long long length, std::uint8_t tag) {
  if (length < 0 || (bytes == nullptr && length > 0) || length > std::numeric_limits<std::int32_t>::max()) {
    return kTagBadArgument;
  }
  int r = WriteHead(kTagSimpleList, tag);
  // An Int8 head without payload names the element type; the byte count and raw bytes follow.
  if (r == kTagOk) r = WriteHead(kTagInt8, 0);
  if (r == kTagOk) r = WriteInt32(static_cast<std::int32_t>(length), 0);
  if (r == kTagOk) r = AppendBytes(bytes, length);
  return r;
}

int TagWriter::WriteList(const TagArray& encoded_elements, std::uint8_t tag) {
  int r = WriteHead(kTagList, tag);
  if (r == kTagOk) r = WriteInt32(encoded_elements.Count(), 0);
  for (const auto& e : encoded_elements.elements) {
    if (r != kTagOk) break;
    r = AppendBytes(e.data(), static_cast<long long>(e.size()));
  }
  return r;
}

int TagWriter::WriteStruct(const std::function<int(TagWriter&)>& writer) {
  if (!writer) return kTagBadArgument;
  // The body is built in its own writer first, so a failing `writer` leaves this buffer untouched.
  TagWriter inner;
  int r = writer(inner);
  if (r != kTagOk) return r;
  r = WriteHead(kTagStructBegin, 0);
  if (r == kTagOk) r = AppendBytes(inner.Data(), inner.Length());
  if (r == kTagOk) r = WriteHead(kTagStructEnd, 0);
  return r;
}

int TagWriter::AppendBytes(const void* bytes, long long length) {
  if (length < 0 || (bytes == nullptr && length > 0)) return kTagBadArgument;
  buffer_.bytes.append(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
  return kTagOk;
}
