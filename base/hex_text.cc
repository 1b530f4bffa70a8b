/*
 * Turns bytes into hex text and converts text between encodings. Both hex forms share one loop and
 * differ only in their digit table. The conversions hand off to the platform text calls. The
 * pointer forms first turn a null pointer, or a length of 0 or less, into empty text.
 */
#include "base/hex_text.h"

#include "platform/text.h"

namespace {

std::string ToHex(const void* bytes, std::size_t length, const char* digits) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.resize(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // Each byte fills two slots, high nibble first: 0x3C gives "3C", or "3c" with the lower table.
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string BytesToHexUpper(const void* bytes, std::size_t length) { return ToHex(bytes, length, "0123456789ABCDEF"); }
std::string BytesToHexLower(const void* bytes, std::size_t length) { return ToHex(bytes, length, "0123456789abcdef"); }

// Drops the first character of GuidToString's text and keeps the 36 that follow it.
std::string GuidText(const GUID& guid) { return platform::WideToUtf8(platform::GuidToString(guid)).substr(1, 36); }

std::wstring Utf8ToWide(const char* utf8, int length) {
  if (utf8 == nullptr || length <= 0) return {};
  return platform::Utf8ToWide(std::string_view(utf8, static_cast<std::size_t>(length)));
}
std::wstring Utf8ToWide(std::string_view utf8) { return platform::Utf8ToWide(utf8); }

std::string WideToUtf8(const wchar_t* wide, int length) {
  if (wide == nullptr || length <= 0) return {};
  return platform::WideToUtf8(std::wstring_view(wide, static_cast<std::size_t>(length)));
}
std::string WideToUtf8(std::wstring_view wide) { return platform::WideToUtf8(wide); }

std::string WideToAnsi(const wchar_t* wide, int length) {
  if (wide == nullptr || length <= 0) return {};
  return platform::WideToMultiByte(std::wstring_view(wide, static_cast<std::size_t>(length)), 0);
}
std::string WideToAnsi(std::wstring_view wide) { return platform::WideToMultiByte(wide, 0); }
