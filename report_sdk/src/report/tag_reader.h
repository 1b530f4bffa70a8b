// Input stream of the tag-length codec. The position only moves forward;
// every read and every skip is checked against the end of the input, and
// counts and lengths from the input are checked before they are used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "report/tag_buffer.h"

class TagReader {
 public:
  TagReader() = default;
  TagReader(const void* bytes, long long length) { SetInput(bytes, length); }

  int SetInput(const void* bytes, long long length);
  std::uint32_t Position() const { return position_; }
  std::size_t Size() const { return input_.size(); }
  const char* Error() const { return error_; }
  // Whether a read stopped at the nesting limit (the input nests deeper than
  // any honest encoding does); kept through later reads, and taken over from
  // the streams of nested structs.
  bool TooDeep() const { return too_deep_; }
  std::uint8_t HeadType() const { return head_type_; }

  int PeekHead(std::uint8_t* type, std::uint8_t* tag, std::uint32_t* head_length);
  int PeekBytes(void* destination, std::size_t length, std::size_t offset);
  int SkipToTag(std::uint8_t tag);
  int SkipField(std::uint8_t type);
  int SkipToStructEnd();
  int ReadHeadAt(std::uint8_t tag, bool required);

  int ReadInt8(std::int8_t* value, std::uint8_t tag);
  int ReadInt16(std::int16_t* value, std::uint8_t tag, bool required);
  int ReadInt32(std::int32_t* value, std::uint8_t tag, bool required);
  int ReadInt64(std::int64_t* value, std::uint8_t tag);
  int ReadString(std::string* value, std::uint8_t tag, bool required);
  // Entries stay encoded (head included) in the map's two arrays.
  int ReadMap(TagMap* map, std::uint8_t tag, bool required);
  // A decoding reader for string-to-string maps: entries as raw texts.
  int ReadStringMap(std::vector<std::pair<std::string, std::string>>* entries, std::uint8_t tag, bool required);
  int ReadSimpleList(std::string* value, std::uint8_t tag);
  // The list of tag 4; elements stay encoded.
  int ReadList(TagArray* list, std::uint8_t tag);
  // The struct field of tag 0: its body is handed to `reader` in a fresh stream.
  int ReadStruct(const std::function<int(TagReader&)>& reader, std::uint8_t tag = 0);

  // Decodes one encoded string field (as kept by ReadMap) into its text.
  static bool DecodeStringField(std::string_view encoded, std::string* text);

 private:
  int Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int FailTooDeep(const char* what);
  int Overflow();
  bool Need(std::size_t n) const { return n <= input_.size() - position_; }
  int ReadUnsigned(int bytes, std::uint64_t* value);
  int ConsumeHead();
  int SkipFieldAt(std::uint8_t type, int depth);
  int SkipToStructEndAt(int depth);
  int ReadIntegerOf(std::int64_t* value, std::uint8_t tag, bool required, std::uint8_t widest,
                    const char* name);

  std::string input_;
  std::uint32_t position_ = 0;
  char error_[32] = {};
  std::uint8_t head_type_ = 0;
  std::uint8_t head_tag_ = 0;
  bool too_deep_ = false;
};
