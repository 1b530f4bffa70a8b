// Output stream of the tag-length codec: field heads, integers in their
// smallest type, strings, string maps, byte lists, lists and structs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "report/tag_buffer.h"

class TagWriter {
 public:
  const char* Data() const { return buffer_.Data(); }
  std::uint32_t Length() const { return buffer_.Length(); }
  const std::string& Bytes() const { return buffer_.bytes; }
  std::string Take() { return std::move(buffer_.bytes); }

  int WriteHead(std::uint8_t type, std::uint8_t tag);
  int WriteInt8(std::int8_t value, std::uint8_t tag);
  int WriteInt16(std::int16_t value, std::uint8_t tag);
  int WriteInt32(std::int32_t value, std::uint8_t tag);
  int WriteInt64(std::int64_t value, std::uint8_t tag);
  int WriteString(const void* bytes, long long length, std::uint8_t tag);
  int WriteString(std::string_view text, std::uint8_t tag) {
    return WriteString(text.data(), static_cast<long long>(text.size()), tag);
  }
  // A string-to-string map of raw texts.
  int WriteMap(const TagMap& map, std::uint8_t tag);
  int WriteSimpleList(const void* bytes, long long length, std::uint8_t tag);
  int WriteSimpleList(std::string_view bytes, std::uint8_t tag) {
    return WriteSimpleList(bytes.data(), static_cast<long long>(bytes.size()), tag);
  }
  // A list whose elements are already encoded (each a struct in its heads).
  int WriteList(const TagArray& encoded_elements, std::uint8_t tag);
  // Runs `writer` into a fresh stream and wraps its bytes in struct heads of
  // tag 0.
  int WriteStruct(const std::function<int(TagWriter&)>& writer);
  int AppendBytes(const void* bytes, long long length);
  // The length of a string: one byte below 256, else four bytes.
  int WriteLength(std::uint64_t length);

 private:
  void PutBigEndian(std::uint64_t value, int bytes);
  TagBuffer buffer_;
};
