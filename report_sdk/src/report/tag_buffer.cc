/*
 * Fills the codec's value holders; a negative length, or null data with a nonzero length, gives -5
 * before anything changes.
 */
#include "report/tag_buffer.h"

int TagBuffer::Reserve(long long n) {
  if (n < 0) return kTagBadArgument;
  if (static_cast<unsigned long long>(n) > bytes.capacity()) bytes.reserve(static_cast<std::size_t>(n));
  return kTagOk;
}

int TagBuffer::Assign(const void* data, long long length) {
  if (length < 0 || (data == nullptr && length > 0)) return kTagBadArgument;
  bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
  return kTagOk;
}

int TagArray::Append(const void* data, long long length) {
  if (length < 0 || (data == nullptr && length > 0)) return kTagBadArgument;
  elements.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(length));
  return kTagOk;
}

int TagMap::Put(std::string_view key, std::string_view value) {
  int r = keys.Append(key.data(), static_cast<long long>(key.size()));
  if (r != kTagOk) return r;
  r = values.Append(value.data(), static_cast<long long>(value.size()));
  // Undoes the key append when the value append fails, so keys and values keep the same count and
  // entry i of each stays paired.
  if (r != kTagOk) keys.elements.pop_back();
  return r;
}
