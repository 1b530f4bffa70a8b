// Value holders of the tag-length codec: a growable byte buffer, a typed
// array of byte-string elements and a map kept as two arrays in step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Codec results.
constexpr int kTagOk = 0;
constexpr int kTagDecodeError = -3;
constexpr int kTagBadArgument = -5;
constexpr int kTagAbsent = -6;

// Field types of the codec.
enum TagType : std::uint8_t {
  kTagInt8 = 0,
  kTagInt16 = 1,
  kTagInt32 = 2,
  kTagInt64 = 3,
  kTagFloat = 4,
  kTagDouble = 5,
  kTagString1 = 6,
  kTagString4 = 7,
  kTagMap = 8,
  kTagList = 9,
  kTagStructBegin = 10,
  kTagStructEnd = 11,
  kTagZero = 12,
  kTagSimpleList = 13,
};

// A growable byte buffer (std::string keeps the NUL after the bytes).
struct TagBuffer {
  std::string bytes;

  std::uint32_t Length() const { return static_cast<std::uint32_t>(bytes.size()); }
  const char* Data() const { return bytes.data(); }
  // Makes room for at least n bytes; -5 when n is negative.
  int Reserve(long long n);
  int Assign(const void* data, long long length);
};

// A typed array whose elements are byte strings.
struct TagArray {
  std::string type_name;
  std::vector<std::string> elements;

  explicit TagArray(std::string type = "string") : type_name(std::move(type)) {}
  std::int32_t Count() const { return static_cast<std::int32_t>(elements.size()); }
  int Append(const void* data, long long length);
};

// Keys and values in insertion order; duplicate keys are allowed. Maps the
// system writes hold raw texts; maps read by TagReader::ReadMap hold the
// encoded fields (head included).
struct TagMap {
  TagArray keys{"string"};
  TagArray values;

  explicit TagMap(std::string value_type = "string") : values(std::move(value_type)) {}
  std::int32_t Count() const { return keys.Count(); }
  int Put(std::string_view key, std::string_view value);
};
