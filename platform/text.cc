/*
 * Converts text between UTF-8, UTF-16, UTF-16LE bytes, wide strings that hold one code point per
 * wchar_t, and legacy code pages through iconv. Case is folded with the wide ctype of a C.UTF-8
 * locale. Decoders turn anything they cannot read into U+FFFD. The UTF encoders turn non-scalar
 * values into U+FFFD, while the code-page encoder writes '?'. CP_ACP is resolved through the
 * machine's configured ANSI code page on every call, and UTF-8 is decoded and encoded here, never
 * handed to iconv.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cwctype>
#include <locale>
#include <mutex>

#include "platform/machine.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Scalar values are code points up to U+10FFFF outside the surrogate range D800–DFFF; only these
// are ever encoded.
bool IsScalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Writes 1 to 4 bytes depending on the range: U+20AC gives E2 82 AC. A non-scalar value is written
// as EF BF BD.
void AppendUtf8(std::string& out, char32_t c) {
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Built once per process. When the host lacks C.UTF-8, the locale constructor throws and the
// classic locale is used instead.
const std::ctype<wchar_t>& WideCtype() {
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return std::locale::classic();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(loc);
}

// Maps Windows code page numbers to iconv names. Any other number is tried as "CP<n>", so 1252
// becomes "CP1252"; a name iconv does not know makes iconv_open fail, and callers then fall back
// to UTF-8.
std::string IconvName(UINT code_page) {
  switch (code_page) {
    case CP_UTF8: return "UTF-8";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 932: return "CP932";
    case 936: return "GBK";
    case 949: return "CP949";
    case 950: return "BIG5";
    default: return "CP" + std::to_string(code_page);
  }
}

UINT Resolve(UINT code_page) { return code_page == CP_ACP ? AnsiCodePage() : code_page; }

// Decodes UTF-8; a sequence that cannot be decoded becomes U+FFFD, or, when
// `strict`, ends the decoding with false.
bool DecodeUtf8(std::string_view s, bool strict, std::wstring& out) {
  // Each input byte yields at most one character, so the input size bounds the output.
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<wchar_t>(b0));
      ++i;
      continue;
    }
    int len = 0;
    char32_t c = 0;
    char32_t min = 0;
    // The lead byte sets the sequence length, its payload bits and the smallest code point that
    // length may encode. C0, C1, F5–FF and stray continuation bytes 80–BF fall to the else and
    // give one U+FFFD per byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2; c = b0 & 0x1F; min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3; c = b0 & 0x0F; min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4; c = b0 & 0x07; min = 0x10000;
    } else {
      if (strict) return false;
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;
      continue;
    }
    // Consume the longest valid prefix; a broken sequence yields one U+FFFD.
    int got = 1;
    bool ok = true;
    while (got < len) {
      if (i + got >= n) { ok = false; break; }
      unsigned char b = static_cast<unsigned char>(s[i + got]);
      if ((b & 0xC0) != 0x80) { ok = false; break; }
      // Reject overlong and surrogate forms at the second byte as Windows does.
      if (got == 1) {
        if (b0 == 0xE0 && b < 0xA0) { ok = false; break; }
        if (b0 == 0xED && b > 0x9F) { ok = false; break; }
        if (b0 == 0xF0 && b < 0x90) { ok = false; break; }
        if (b0 == 0xF4 && b > 0x8F) { ok = false; break; }
      }
      c = (c << 6) | (b & 0x3F);
      ++got;
    }
    // Example: E2 82 41 stops at 41 with got 2, so one U+FFFD stands for E2 82 and 41 is decoded
    // next as 'A'. The min test catches overlong forms and IsScalar catches out-of-range results.
    if (!ok || c < min || !IsScalar(c)) {
      if (strict) return false;
      out.push_back(static_cast<wchar_t>(kReplacement));
      i += got;
      continue;
    }
    out.push_back(static_cast<wchar_t>(c));
    i += len;
  }
  return true;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  DecodeUtf8(s, /*strict=*/false, out);
  return out;
}

std::optional<std::wstring> Utf8ToWideStrict(std::string_view s) {
  std::wstring out;
  // On failure the partial output is dropped, not returned.
  if (!DecodeUtf8(s, /*strict=*/true, out)) return std::nullopt;
  return out;
}

std::string WideToUtf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  // Each wchar_t is taken as one code point, so surrogate values in the input become U+FFFD.
  for (wchar_t wc : w) AppendUtf8(out, static_cast<char32_t>(wc));
  return out;
}

std::u16string WideToUtf16(std::wstring_view w) {
  std::u16string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    char32_t c = static_cast<char32_t>(wc);
    if (!IsScalar(c)) c = kReplacement;
    // Example: U+1F600 minus 0x10000 is 0xF600, giving the high unit D800 + 0x3D = D83D and the
    // low unit DC00 + 0x200 = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::wstring Utf16ToWide(std::u16string_view u) {
  std::wstring out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    char16_t c = u[i];
    // Only a high surrogate followed by a low one forms a pair. A lone surrogate of either kind
    // becomes U+FFFD, and the unit after a lone high surrogate is read on its own.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
        char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (u[i + 1] - 0xDC00);
        out.push_back(static_cast<wchar_t>(cp));
        ++i;
      } else {
        out.push_back(static_cast<wchar_t>(kReplacement));
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(kReplacement));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::string WideToUtf16LeBytes(std::wstring_view w) {
  std::u16string u = WideToUtf16(w);
  std::string out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    // Low byte first: 'A' gives 41 00.
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::wstring Utf16LeBytesToWide(std::string_view bytes) {
  std::u16string u;
  u.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    u.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return Utf16ToWide(u);
}

UINT AnsiCodePage() {
  // "windows/ansi_code_page" wins over the top-level "ansi_code_page". A zero or negative value
  // falls back to 1252.
  auto cp = MachineSetting<int>("windows/ansi_code_page", MachineSetting<int>("ansi_code_page", 1252));
  return cp > 0 ? static_cast<UINT>(cp) : 1252u;
}

std::wstring MultiByteToWide(std::string_view text, UINT code_page) {
  code_page = Resolve(code_page);
  if (code_page == CP_UTF8) return Utf8ToWide(text);
  // Asks iconv for UTF-32LE and reads each 4-byte unit back as a char32_t.
  iconv_t cd = iconv_open("UTF-32LE", IconvName(code_page).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return Utf8ToWide(text);
  std::wstring out;
  std::string in(text);
  char* inp = in.data();
  size_t inleft = in.size();
  while (inleft > 0) {
    // Output is taken in chunks of 256 code points. E2BIG only means this chunk is full, so the
    // loop goes on with the input that is left.
    char32_t buf[256];
    char* outp = reinterpret_cast<char*>(buf);
    size_t outleft = sizeof(buf);
    size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    size_t produced = (sizeof(buf) - outleft) / sizeof(char32_t);
    for (size_t k = 0; k < produced; ++k) out.push_back(static_cast<wchar_t>(buf[k]));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or incomplete sequence: one replacement, skip one byte.
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++inp;
      --inleft;
      // Resets the converter's shift state, so the byte after the skipped one is read from a clean
      // state.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::string WideToMultiByte(std::wstring_view text, UINT code_page) {
  code_page = Resolve(code_page);
  if (code_page == CP_UTF8) return WideToUtf8(text);
  iconv_t cd = iconv_open(IconvName(code_page).c_str(), "UTF-32LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return WideToUtf8(text);
  std::string out;
  // Converts one character at a time, so a failure costs only that character: L"a€" to code page
  // 28591 gives "a?". Non-scalar values are turned into '?' before conversion.
  for (wchar_t wc : text) {
    char32_t c = IsScalar(static_cast<char32_t>(wc)) ? static_cast<char32_t>(wc) : U'?';
    char* inp = reinterpret_cast<char*>(&c);
    size_t inleft = sizeof(c);
    char buf[16];
    char* outp = buf;
    size_t outleft = sizeof(buf);
    if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<size_t>(-1)) {
      out.push_back('?');
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    out.append(buf, sizeof(buf) - outleft);
  }
  iconv_close(cd);
  return out;
}

std::wstring ToUpperWide(std::wstring_view text) {
  std::wstring out(text);
  const auto& ct = WideCtype();
  // Maps unit by unit, so the length never changes.
  for (auto& c : out) c = ct.toupper(c);
  return out;
}

std::wstring ToLowerWide(std::wstring_view text) {
  std::wstring out(text);
  const auto& ct = WideCtype();
  for (auto& c : out) c = ct.tolower(c);
  return out;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  // Strings of different length are never equal. Otherwise each pair of units must match as is or
  // after upper-case folding, so "Arm64" equals "ARM64".
  if (a.size() != b.size()) return false;
  const auto& ct = WideCtype();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && ct.toupper(a[i]) != ct.toupper(b[i])) return false;
  }
  return true;
}

}  // namespace platform
