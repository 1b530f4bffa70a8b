/*
 * Implements the profile calls by loading the whole file into lines and, for a write, rewriting it
 * whole. Decode turns the bytes into lines and remembers their encoding, Encode turns edited lines
 * back in that encoding, and FindSection and FindKey keep every lookup inside the first section of
 * the name. Reads open the file shared, while a write holds it exclusively from its read to its
 * rewrite, and OpenIni's short retry lets each wait out the other.
 */
#include "platform/ini_files.h"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// Kept from the read so that Encode writes the same byte-order mark or code page back; a new or
// empty file stays kUtf8, written without a mark.
enum class Encoding { kUtf8, kUtf8Bom, kUtf16Le, kAnsi };

struct IniText {
  Encoding encoding = Encoding::kUtf8;
  std::vector<std::wstring> lines;
};

// A name with no slash, backslash or drive letter goes to C:\Windows, so "app.ini" becomes
// C:\Windows\app.ini, while "D:app.ini" and "sub\app.ini" are kept as given.
std::wstring IniPath(const wchar_t* file) {
  std::wstring f(file);
  if (f.find_first_of(L"\\/") == std::wstring::npos && !(f.size() >= 2 && f[1] == L':')) {
    return L"C:\\Windows\\" + f;
  }
  return f;
}

// Opens the file, waiting briefly while another handle holds it.
HANDLE OpenIni(const std::wstring& path, DWORD access, DWORD share, DWORD disposition) {
  for (int attempt = 0;; ++attempt) {
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // At most 51 tries with 2 ms sleeps between them, about 100 ms in all; any failure other than
    // a sharing violation returns at once with its last error.
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION || attempt >= 50) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool ReadAll(HANDLE h, std::string* bytes) {
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof(buf), &got)) return false;
    if (got == 0) return true;
    bytes->append(buf, got);
  }
}

IniText Decode(const std::string& bytes) {
  IniText ini;
  std::wstring text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    ini.encoding = Encoding::kUtf16Le;
    text = Utf16LeBytesToWide(std::string_view(bytes).substr(2));
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    ini.encoding = Encoding::kUtf8Bom;
    text = Utf8ToWide(std::string_view(bytes).substr(3));
  } else {
    text = Utf8ToWide(bytes);
    // The UTF-8 test is a round trip: bytes that do not come back unchanged are not valid UTF-8
    // and are decoded again in the ANSI code page.
    if (WideToUtf8(text) != bytes) {
      ini.encoding = Encoding::kAnsi;
      text = MultiByteToWide(bytes, CP_ACP);
    }
  }
  // Splits at LF and drops one CR before it; a final line break adds no empty line, so
  // "a\r\nb\r\n" gives the lines "a" and "b", and Encode, which ends every line with CR LF,
  // rebuilds the same text.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    ini.lines.push_back(std::move(line));
    start = end + 1;
  }
  return ini;
}

std::string Encode(const IniText& ini) {
  std::wstring text;
  for (const auto& line : ini.lines) {
    text += line;
    text += L"\r\n";
  }
  switch (ini.encoding) {
    case Encoding::kUtf16Le: return std::string("\xFF\xFE") + WideToUtf16LeBytes(text);
    case Encoding::kUtf8Bom: return std::string("\xEF\xBB\xBF") + WideToUtf8(text);
    case Encoding::kAnsi: return WideToMultiByte(text, CP_ACP);
    case Encoding::kUtf8: break;
  }
  return WideToUtf8(text);
}

// Reads the file; nothing when it cannot be read (last error set).
std::optional<IniText> Load(const std::wstring& path) {
  HANDLE h = OpenIni(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  bool ok = ReadAll(h, &bytes);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) {
    SetLastError(err);
    return std::nullopt;
  }
  return Decode(bytes);
}

std::wstring Trim(std::wstring_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == L' ' || s[b] == L'\t')) ++b;
  while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t')) --e;
  return std::wstring(s.substr(b, e - b));
}

bool SectionName(const std::wstring& line, std::wstring* name) {
  std::wstring t = Trim(line);
  if (t.empty() || t[0] != L'[') return false;
  size_t close = t.find(L']');
  *name = Trim(std::wstring_view(t).substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
  return true;
}

// A key line: its trimmed name and value. Blank and comment lines are none.
bool KeyLine(const std::wstring& line, std::wstring* key, std::wstring* value) {
  std::wstring t = Trim(line);
  if (t.empty() || t[0] == L';') return false;
  // A line without '=' is still a key line, with the whole trimmed line as its key and an empty
  // value.
  size_t eq = t.find(L'=');
  *key = Trim(std::wstring_view(t).substr(0, eq));
  *value = eq == std::wstring::npos ? std::wstring() : Trim(std::wstring_view(t).substr(eq + 1));
  return true;
}

// Index of the header of the first section of that name, or npos; `end` gets
// the index after its last line.
size_t FindSection(const IniText& ini, std::wstring_view section, size_t* end) {
  // Later sections of the same name are ignored. With lines "[a]", "x=1", "[b]", looking for "a"
  // finds 0 and stops at the next header with end 2; looking for "b" finds 2 and runs to the last
  // line, with end 3.
  size_t found = std::wstring::npos;
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    std::wstring name;
    if (!SectionName(ini.lines[i], &name)) continue;
    if (found != std::wstring::npos) {
      *end = i;
      return found;
    }
    if (EqualsNoCase(name, section)) found = i;
  }
  *end = ini.lines.size();
  return found;
}

size_t FindKey(const IniText& ini, size_t header, size_t end, std::wstring_view key, std::wstring* value) {
  for (size_t i = header + 1; i < end; ++i) {
    std::wstring k, v;
    if (KeyLine(ini.lines[i], &k, &v) && EqualsNoCase(k, key)) {
      if (value) *value = v;
      return i;
    }
  }
  return std::wstring::npos;
}

std::wstring Unquote(std::wstring v) {
  // Only matching outer quotes go: "'x'" gives x, while a value opened by one kind of quote and
  // closed by the other, or a lone quote, stays as it is.
  if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

DWORD CopyValue(const std::wstring& value, wchar_t* buffer, DWORD size) {
  // Needs size >= 1, which the public call checks. For example "hello" with size 3 gives "he" and
  // returns 2.
  size_t n = std::min<size_t>(value.size(), size - 1);
  std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = L'\0';
  return static_cast<DWORD>(n);
}

// Names each ended by a terminator, then one more; cut to fit.
DWORD CopyList(const std::vector<std::wstring>& names, wchar_t* buffer, DWORD size) {
  if (size < 2) {
    if (size == 1) buffer[0] = L'\0';
    return 0;
  }
  // For example names "ab" and "c" make "ab\0c\0" (5 characters). With size 6 it all fits and 5 is
  // returned; with size 4 only "ab" is kept, two terminators end the buffer and 2 is returned.
  std::wstring all;
  for (const auto& n : names) {
    all += n;
    all.push_back(L'\0');
  }
  if (all.size() + 1 <= size) {
    std::copy(all.begin(), all.end(), buffer);
    buffer[all.size()] = L'\0';
    return static_cast<DWORD>(all.size());
  }
  std::copy(all.begin(), all.begin() + (size - 2), buffer);
  buffer[size - 2] = L'\0';
  buffer[size - 1] = L'\0';
  return size - 2;
}

// Looks a value up; nothing when the file, section or key is missing.
std::optional<std::wstring> LookUp(const wchar_t* section, const wchar_t* key, const wchar_t* file) {
  if (file == nullptr || section == nullptr || key == nullptr) return std::nullopt;
  auto ini = Load(IniPath(file));
  if (!ini) return std::nullopt;
  size_t end = 0;
  size_t header = FindSection(*ini, section, &end);
  if (header == std::wstring::npos) return std::nullopt;
  std::wstring value;
  if (FindKey(*ini, header, end, key, &value) == std::wstring::npos) return std::nullopt;
  return Unquote(value);
}

}  // namespace

DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* default_value,
                               wchar_t* buffer, DWORD size, const wchar_t* file) {
  if (buffer == nullptr || size == 0 || file == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A null section lists every section header in file order, duplicates included; a null key lists
  // the key lines between that section's header and the next header.
  if (section == nullptr || key == nullptr) {
    std::vector<std::wstring> names;
    auto ini = Load(IniPath(file));
    if (ini) {
      size_t end = ini->lines.size();
      size_t header = section == nullptr ? std::wstring::npos : FindSection(*ini, section, &end);
      for (size_t i = 0; i < ini->lines.size(); ++i) {
        std::wstring name, value;
        if (section == nullptr) {
          if (SectionName(ini->lines[i], &name)) names.push_back(name);
        } else if (header != std::wstring::npos && i > header && i < end && KeyLine(ini->lines[i], &name, &value)) {
          names.push_back(name);
        }
      }
    }
    // A missing file or section and an empty list all set ERROR_FILE_NOT_FOUND; the buffer then
    // starts with a terminator and 0 is returned.
    SetLastError(names.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
    return CopyList(names, buffer, size);
  }
  if (auto value = LookUp(section, key, file)) {
    SetLastError(ERROR_SUCCESS);
    return CopyValue(*value, buffer, size);
  }
  std::wstring fallback = default_value == nullptr ? std::wstring() : std::wstring(default_value);
  while (!fallback.empty() && (fallback.back() == L' ' || fallback.back() == L'\t')) fallback.pop_back();
  DWORD n = CopyValue(fallback, buffer, size);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return n;
}

UINT GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, int default_value, const wchar_t* file) {
  auto value = LookUp(section, key, file);
  if (!value) return static_cast<UINT>(default_value);
  std::wstring_view v(*value);
  size_t i = 0;
  bool negative = false;
  // The sign is read before the "0x" test, so "-0x10" gives 0u - 16 = 4294967280.
  if (i < v.size() && (v[i] == L'-' || v[i] == L'+')) negative = v[i++] == L'-';
  long long n = 0;
  if (i + 1 < v.size() && v[i] == L'0' && (v[i + 1] == L'x' || v[i + 1] == L'X')) {
    for (i += 2; i < v.size() && std::iswxdigit(v[i]); ++i) {
      int d = std::iswdigit(v[i]) ? v[i] - L'0' : (std::towlower(v[i]) - L'a' + 10);
      // Every step is cut to 32 bits, so a long digit string wraps instead of overflowing the
      // 64-bit accumulator.
      n = (n * 16 + d) & 0xFFFFFFFFLL;
    }
  } else {
    for (; i < v.size() && v[i] >= L'0' && v[i] <= L'9'; ++i) n = (n * 10 + (v[i] - L'0')) & 0xFFFFFFFFLL;
  }
  UINT result = static_cast<UINT>(n);
  return negative ? 0u - result : result;
}

BOOL WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* file) {
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (section == nullptr) {
    // All three null only flushes; nothing is cached here.
    if (key == nullptr && value == nullptr) return TRUE;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring path = IniPath(file);
  // Share mode 0 keeps other opens out from the read to the rewrite, so two writes to one file
  // cannot interleave; the later one waits in OpenIni.
  HANDLE h = OpenIni(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  std::string bytes;
  if (!ReadAll(h, &bytes)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return FALSE;
  }
  IniText ini = bytes.empty() ? IniText{} : Decode(bytes);
  size_t end = 0;
  size_t header = FindSection(ini, section, &end);
  // Removing a missing key or section changes nothing and leaves the file untouched, yet the call
  // still succeeds.
  bool changed = true;
  if (key == nullptr) {
    if (header == std::wstring::npos) {
      changed = false;
    } else {
      // The section goes from its header up to the next header, so the blank and comment lines
      // under it go too.
      ini.lines.erase(ini.lines.begin() + static_cast<std::ptrdiff_t>(header),
                      ini.lines.begin() + static_cast<std::ptrdiff_t>(end));
    }
  } else if (value == nullptr) {
    size_t at = header == std::wstring::npos ? std::wstring::npos : FindKey(ini, header, end, key, nullptr);
    if (at == std::wstring::npos) {
      changed = false;
    } else {
      ini.lines.erase(ini.lines.begin() + static_cast<std::ptrdiff_t>(at));
    }
  } else {
    std::wstring line = std::wstring(key) + L"=" + value;
    if (header == std::wstring::npos) {
      ini.lines.push_back(L"[" + std::wstring(section) + L"]");
      ini.lines.push_back(line);
    } else if (size_t at = FindKey(ini, header, end, key, nullptr); at != std::wstring::npos) {
      ini.lines[at] = line;
    } else {
      size_t last = header;
      for (size_t i = header + 1; i < end; ++i) {
        if (!Trim(ini.lines[i]).empty()) last = i;
      }
      ini.lines.insert(ini.lines.begin() + static_cast<std::ptrdiff_t>(last + 1), line);
    }
  }
  BOOL ok = TRUE;
  DWORD err = ERROR_SUCCESS;
  if (changed) {
    std::string out = Encode(ini);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    DWORD written = 0;
    // Written over the old text first, so a failed write leaves it whole.
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) ||
        !WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written) || !SetEndOfFile(h)) {
      ok = FALSE;
      err = GetLastError();
    }
  }
  CloseHandle(h);
  SetLastError(err);
  return ok;
}

}  // namespace platform
