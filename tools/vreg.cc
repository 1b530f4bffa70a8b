// vreg: dumps and edits the registry of the machine that VELTRIS_MACHINE names.
//
//   vreg [--32] set KEY NAME TYPE DATA
//   vreg [--32] query KEY [NAME]
//   vreg [--32] delete KEY [NAME]
//   vreg [--32] dump [KEY]
//
// KEY is written like HKLM\Software\X or HKEY_LOCAL_MACHINE\Software\X (roots
// HKLM, HKCU, HKCR, HKU and their long names). NAME "" is the key's default
// value. --32 works in the 32-bit view (HKLM\Software\X is then
// HKLM\Software\WOW6432Node\X).
//
// DATA by TYPE:
//   REG_SZ, REG_EXPAND_SZ  the text (stored as UTF-16LE with its terminator)
//   REG_MULTI_SZ           the texts separated by the two characters \0
//   REG_DWORD, REG_QWORD   a number, decimal (a leading - stores the two's
//                          complement) or hexadecimal with 0x
//   REG_BINARY             hexadecimal digits, two per byte
//   any type (also REG_NONE)  hex:DIGITS stores exactly those bytes, for
//                          values of odd size or without terminator
//
// Output: `query KEY NAME` prints the value's data on one line; `query KEY`
// prints every value of the key as NAME<tab>TYPE<tab>DATA; `dump` prints every
// key below KEY (HKLM and HKCU when no KEY is given), the key itself first, one
// line per key (its path) and one per value (PATH<tab>NAME<tab>TYPE<tab>DATA).
// Data is printed as `set` takes it: numbers in decimal, binary in hex, and any
// value that would not read back the same (bad size, no terminator, a line
// break) as hex:DIGITS.
//
// vreg acts as an elevated process: it may write HKLM whatever the machine
// says. Exit codes: 0 success, 1 the key or value is missing, 2 bad
// arguments, 3 any other registry failure.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/hex_text.h"
#include "base/scoped_handle.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// Exit codes as the header lists them; Fail maps registry errors onto them and Usage always
// returns kBadArguments.
constexpr int kOk = 0;
constexpr int kMissing = 1;
constexpr int kBadArguments = 2;
constexpr int kFailed = 3;

// Pairs a registry type number with its printed name. ParseType and TypeToText share kTypes, so a
// type missing from it can be neither typed by name nor printed by name.
struct TypeName {
  DWORD type;
  const char* name;
};
constexpr TypeName kTypes[] = {
    {REG_NONE, "REG_NONE"},   {REG_SZ, "REG_SZ"},         {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"}, {REG_DWORD, "REG_DWORD"},   {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},   {REG_MULTI_SZ, "REG_MULTI_SZ"}, {REG_QWORD, "REG_QWORD"},
};

// Compares without regard to case, so "reg_sz" and "REG_SZ" both give REG_SZ. A name not in kTypes
// gives nullopt, which Set reports as an unknown type.
std::optional<DWORD> ParseType(std::string_view name) {
  for (const auto& t : kTypes) {
    if (platform::EqualsNoCase(platform::Utf8ToWide(name), platform::Utf8ToWide(t.name))) return t.type;
  }
  return std::nullopt;
}

// Types outside kTypes print as lowercase hex, e.g. 0x2a. ParseType does not take that form back.
std::string TypeToText(DWORD type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return fmt::format("0x{:x}", type);
}

// Pairs of hex digits become one byte each, high digit first: "0aFF" gives the bytes 0x0a 0xff. An
// odd length or any non-hex character gives nullopt. An empty text gives zero bytes.
std::optional<std::string> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A number of `bits` bits: decimal (negative: two's complement) or 0x hex.
std::optional<std::uint64_t> ParseNumber(std::string_view text, int bits) {
  // The sign is taken off first, so "-0x10" is read as hex 0x10 and then negated.
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  // Needs more than two characters, so a bare "0x" stays decimal and then fails on the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Rejects a digit that would wrap 64 bits before the width check below, so a long decimal text
    // gives nullopt rather than a wrapped value.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // For 32 bits max is 0xFFFFFFFF. Shifting by 64 would be undefined, so 64 bits uses UINT64_MAX
  // directly.
  std::uint64_t max = bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  if (negative) {
    // A negative value may reach half the range plus one. For 32 bits, "-2147483648" gives
    // 0x80000000, "-1" gives 0xFFFFFFFF and "-2147483649" is refused.
    if (value > (max >> 1) + 1) return std::nullopt;
    return (~value + 1) & max;
  }
  // Positive values may use the full width, so "4294967295" is a valid REG_DWORD.
  if (value > max) return std::nullopt;
  return value;
}

// Least significant byte first: 0x01020304 with 4 bytes gives 04 03 02 01.
std::string LittleEndian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// Walks from the last byte to the first, which reverses LittleEndian. More than 8 bytes would
// shift out the high ones; FormatData calls it only with 4 or 8.
std::uint64_t FromLittleEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// The two characters backslash and zero, not a NUL byte.
constexpr std::string_view kMultiSeparator = "\\0";

// The bytes that `set` stores for DATA of a type.
std::optional<std::string> ParseData(DWORD type, std::string_view text) {
  // Checked before the type, so hex: works for every type, including those the switch refuses.
  if (text.substr(0, 4) == "hex:") return FromHex(text.substr(4));
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Per the header, stored as UTF-16LE with its terminator; FormatData drops the last two
      // bytes as that terminator.
      return platform::RegSzBytes(platform::Utf8ToWide(text));
    case REG_MULTI_SZ: {
      std::string out;
      for (;;) {
        // "a\0b" stores "a" and "b", each through RegSzBytes. A text without the separator stores
        // one string; an empty text stores one empty string.
        auto pos = text.find(kMultiSeparator);
        out += platform::RegSzBytes(platform::Utf8ToWide(text.substr(0, pos)));
        if (pos == std::string_view::npos) break;
        text.remove_prefix(pos + kMultiSeparator.size());
      }
      // Two more zero bytes, one UTF-16 NUL, end the list after the last string's own terminator.
      out.append(2, '\0');
      return out;
    }
    case REG_DWORD: {
      auto v = ParseNumber(text, 32);
      if (!v) return std::nullopt;
      return LittleEndian(*v, 4);
    }
    case REG_QWORD: {
      auto v = ParseNumber(text, 64);
      if (!v) return std::nullopt;
      return LittleEndian(*v, 8);
    }
    case REG_BINARY:
      return FromHex(text);
    default:
      // For example REG_NONE, REG_LINK and REG_DWORD_BIG_ENDIAN.
      return std::nullopt;  // other types take hex: only
  }
}

// DATA as `set` takes it back; hex: when the natural form would not.
std::string FormatData(DWORD type, const std::string& bytes) {
  // Stays empty when the bytes cannot take the natural form, e.g. a REG_DWORD that is not 4 bytes.
  // Such values fall through to hex:.
  std::optional<std::string> text;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Drops the final two bytes as the terminator; shorter data has no natural form.
      if (bytes.size() >= 2) text = platform::WideToUtf8(platform::Utf16LeBytesToWide(bytes.substr(0, bytes.size() - 2)));
      break;
    case REG_MULTI_SZ:
      if (bytes.size() >= 4) {
        // Drops four bytes: the last string's terminator and the list's closing NUL. The inner
        // NULs then separate the strings.
        std::wstring all = platform::Utf16LeBytesToWide(bytes.substr(0, bytes.size() - 4));
        std::string joined;
        size_t start = 0;
        for (;;) {
          size_t nul = all.find(L'\0', start);
          joined += platform::WideToUtf8(all.substr(start, nul == std::wstring::npos ? std::wstring::npos : nul - start));
          if (nul == std::wstring::npos) break;
          // Rejoins with the same two characters ParseData splits on, so "a" and "b" print as
          // a\0b.
          joined += kMultiSeparator;
          start = nul + 1;
        }
        text = joined;
      }
      break;
    case REG_DWORD:
      // Unsigned decimal: a value set as -1 prints as 4294967295, which ParseNumber takes back to
      // the same bytes.
      if (bytes.size() == 4) text = std::to_string(FromLittleEndian(bytes));
      break;
    case REG_QWORD:
      if (bytes.size() == 8) text = std::to_string(FromLittleEndian(bytes));
      break;
    case REG_BINARY:
      text = BytesToHexLower(bytes);
      break;
    default:
      break;
  }
  // Output is one line per value, so text with a line break or NUL is refused. Text starting with
  // "hex:" is refused too, because ParseData would read it as hex.
  if (text && text->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos &&
      text->substr(0, 4) != "hex:") {
    // Round trip: the natural form is printed only if `set` would store exactly these bytes. A
    // REG_SZ with no terminator therefore comes out as hex:.
    auto back = ParseData(type, *text);
    if (back && *back == bytes) return *text;
  }
  return "hex:" + BytesToHexLower(bytes);
}

// A parsed KEY argument. root_text is always the short name, whichever spelling was typed. sub_key
// is empty for a bare root.
struct KeyArg {
  HKEY root = nullptr;
  std::string root_text;  // as printed
  std::wstring sub_key;
};

std::optional<KeyArg> ParseKey(std::string_view text) {
  // With no backslash the whole text is the root and sub_key stays empty.
  auto slash = text.find('\\');
  std::string_view root = text.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  struct Root {
    const char* short_name;
    const char* long_name;
    HKEY key;
  };
  const Root roots[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {"HKU", "HKEY_USERS", HKEY_USERS},
  };
  std::wstring wroot = platform::Utf8ToWide(root);
  for (const auto& r : roots) {
    // Short and long names both match, without regard to case.
    if (platform::EqualsNoCase(wroot, platform::Utf8ToWide(r.short_name)) ||
        platform::EqualsNoCase(wroot, platform::Utf8ToWide(r.long_name))) {
      return KeyArg{r.key, r.short_name, platform::Utf8ToWide(rest)};
    }
  }
  // An unknown root; callers report it as a usage error.
  return std::nullopt;
}

// Prints the failing step and the raw code. Not found gives kMissing; a bad path or parameter
// gives kBadArguments; every other code gives kFailed.
int Fail(LONG rc, std::string_view what) {
  std::fprintf(stderr, "vreg: %.*s: error %d\n", static_cast<int>(what.size()), what.data(), static_cast<int>(rc));
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return kMissing;
  if (rc == static_cast<LONG>(ERROR_BAD_PATHNAME) || rc == static_cast<LONG>(ERROR_INVALID_PARAMETER)) {
    return kBadArguments;
  }
  return kFailed;
}

int Usage(std::string_view why) {
  std::fprintf(stderr,
               "vreg: %.*s\n"
               "usage: vreg [--32] set KEY NAME TYPE DATA\n"
               "       vreg [--32] query KEY [NAME]\n"
               "       vreg [--32] delete KEY [NAME]\n"
               "       vreg [--32] dump [KEY]\n",
               static_cast<int>(why.size()), why.data());
  return kBadArguments;
}

// Appends every value of the key in enumeration order and returns ERROR_SUCCESS once the index
// passes the last value. Any other error stops the listing.
LONG ListValues(HKEY key, std::vector<std::pair<std::wstring, platform::RegValue>>* out) {
  for (DWORD i = 0;; ++i) {
    // Buffers start at 256 each and are rebuilt for each index.
    std::vector<wchar_t> name(256);
    std::string data(256, '\0');
    for (;;) {
      DWORD name_chars = static_cast<DWORD>(name.size());
      DWORD size = static_cast<DWORD>(data.size());
      DWORD type = 0;
      LONG rc = platform::RegEnumValueW(key, i, name.data(), &name_chars, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data.data()), &size);
      if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return ERROR_SUCCESS;
      // More data: if the reported size exceeds the data buffer, it grows to that size. Otherwise
      // the name was too long, so the name buffer doubles (256, 512, ...). The same index is then
      // retried.
      if (rc == static_cast<LONG>(ERROR_MORE_DATA)) {
        if (size > data.size()) {
          data.resize(size);
        } else {
          name.resize(name.size() * 2);
        }
        continue;
      }
      if (rc != ERROR_SUCCESS) return rc;
      // size is the value's real length, so only that part of the buffer is kept.
      out->push_back({std::wstring(name.data(), name_chars), platform::RegValue{type, data.substr(0, size)}});
      break;
    }
  }
}

// The same enumeration as ListValues, for subkey names. Only the name buffer can be too small, so
// it doubles and retries the same index.
LONG ListSubKeys(HKEY key, std::vector<std::wstring>* out) {
  for (DWORD i = 0;; ++i) {
    std::vector<wchar_t> name(256);
    for (;;) {
      DWORD chars = static_cast<DWORD>(name.size());
      LONG rc = platform::RegEnumKeyExW(key, i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
      if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return ERROR_SUCCESS;
      if (rc == static_cast<LONG>(ERROR_MORE_DATA)) {
        name.resize(name.size() * 2);
        continue;
      }
      if (rc != ERROR_SUCCESS) return rc;
      out->emplace_back(name.data(), chars);
      break;
    }
  }
}

std::string ValueLine(const std::wstring& name, const platform::RegValue& v) {
  return fmt::format("{}\t{}\t{}", platform::WideToUtf8(name), TypeToText(v.type), FormatData(v.type, v.data));
}

// Prints one key and everything below it, depth first. shown is the printed path; child paths
// append a backslash and the child's name.
LONG Dump(HKEY parent, const std::wstring& sub_key, const std::string& shown, REGSAM view) {
  ScopedRegKey key;
  LONG rc = platform::RegOpenKeyExW(parent, sub_key.c_str(), 0, KEY_READ | view, key.receive());
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::pair<std::wstring, platform::RegValue>> values;
  // Values and subkeys are both read before anything is printed, so a key that fails to list
  // prints none of its lines.
  if (rc = ListValues(key.get(), &values); rc != ERROR_SUCCESS) return rc;
  std::vector<std::wstring> children;
  if (rc = ListSubKeys(key.get(), &children); rc != ERROR_SUCCESS) return rc;
  std::printf("%s\n", shown.c_str());
  for (const auto& [name, value] : values) std::printf("%s\t%s\n", shown.c_str(), ValueLine(name, value).c_str());
  for (const auto& child : children) {
    rc = Dump(key.get(), child, shown + "\\" + platform::WideToUtf8(child), view);
    // A key deleted meanwhile by another process is simply gone.
    if (rc != ERROR_SUCCESS && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return rc;
  }
  return ERROR_SUCCESS;
}

// "HKLM" for a bare root, else e.g. "HKLM\Software\X".
std::string Shown(const KeyArg& k) {
  return k.sub_key.empty() ? k.root_text : k.root_text + "\\" + platform::WideToUtf8(k.sub_key);
}

int Set(const KeyArg& k, const std::string& name, const std::string& type_text, const std::string& data_text,
        REGSAM view) {
  // Type and data are checked before any key is created, so bad arguments leave the registry
  // untouched.
  auto type = ParseType(type_text);
  if (!type) return Usage("unknown type " + type_text);
  auto data = ParseData(*type, data_text);
  if (!data) return Usage("bad data for " + type_text + ": " + data_text);
  ScopedRegKey key;
  // Opens the key or creates it, with any missing parents. view selects the 32-bit view when --32
  // was given.
  LONG rc = platform::RegCreateKeyExW(k.root, k.sub_key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_ALL_ACCESS | view, nullptr, key.receive(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail(rc, "create " + Shown(k));
  std::wstring wname = platform::Utf8ToWide(name);
  rc = platform::RegSetValueExW(key.get(), wname.c_str(), 0, *type, reinterpret_cast<const BYTE*>(data->data()),
                                static_cast<DWORD>(data->size()));
  if (rc != ERROR_SUCCESS) return Fail(rc, "set " + name);
  return kOk;
}

int Query(const KeyArg& k, const std::optional<std::string>& name, REGSAM view) {
  ScopedRegKey key;
  LONG rc = platform::RegOpenKeyExW(k.root, k.sub_key.c_str(), 0, KEY_READ | view, key.receive());
  if (rc != ERROR_SUCCESS) return Fail(rc, "open " + Shown(k));
  // With a NAME, only the data is printed. Without one, each value is printed as
  // NAME<tab>TYPE<tab>DATA.
  if (name) {
    platform::RegValue value;
    std::wstring wname = platform::Utf8ToWide(*name);
    rc = platform::RegReadValue(key.get(), wname.c_str(), &value);
    if (rc != ERROR_SUCCESS) return Fail(rc, "query " + *name);
    std::printf("%s\n", FormatData(value.type, value.data).c_str());
    return kOk;
  }
  std::vector<std::pair<std::wstring, platform::RegValue>> values;
  if (rc = ListValues(key.get(), &values); rc != ERROR_SUCCESS) return Fail(rc, "list " + Shown(k));
  for (const auto& [n, v] : values) std::printf("%s\n", ValueLine(n, v).c_str());
  return kOk;
}

int Delete(const KeyArg& k, const std::optional<std::string>& name, REGSAM view) {
  // With a NAME, only that value is removed and the key stays.
  if (name) {
    ScopedRegKey key;
    LONG rc = platform::RegOpenKeyExW(k.root, k.sub_key.c_str(), 0, KEY_ALL_ACCESS | view, key.receive());
    if (rc != ERROR_SUCCESS) return Fail(rc, "open " + Shown(k));
    std::wstring wname = platform::Utf8ToWide(*name);
    rc = platform::RegDeleteValueW(key.get(), wname.c_str());
    if (rc != ERROR_SUCCESS) return Fail(rc, "delete " + *name);
    return kOk;
  }
  if (k.sub_key.empty()) return Usage("a root cannot be deleted");
  // Open the parent in the asked view, then delete the tree below it.
  auto cut = k.sub_key.rfind(L'\\');
  std::wstring parent = cut == std::wstring::npos ? std::wstring() : k.sub_key.substr(0, cut);
  std::wstring leaf = cut == std::wstring::npos ? k.sub_key : k.sub_key.substr(cut + 1);
  ScopedRegKey key;
  LONG rc = platform::RegOpenKeyExW(k.root, parent.c_str(), 0, KEY_ALL_ACCESS | view, key.receive());
  if (rc != ERROR_SUCCESS) return Fail(rc, "open " + Shown(k));
  // Removes the leaf with all its subkeys and values.
  rc = platform::RegDeleteTreeW(key.get(), leaf.c_str());
  if (rc != ERROR_SUCCESS) return Fail(rc, "delete " + Shown(k));
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  REGSAM view = 0;
  // --32 may stand anywhere. It is taken out, and the remaining arguments keep their order, so
  // args[0] is the command.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--32") == 0) {
      view = KEY_WOW64_32KEY;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  if (args.empty()) return Usage("no command");
  // Set before any registry call, so HKLM writes are allowed whatever the machine says (see
  // header).
  platform::RegActAsElevated(true);

  const std::string& command = args[0];
  auto key_at = [&](size_t i) { return ParseKey(args[i]); };
  if (command == "set") {
    // Each command checks its argument count before its key, so a wrong count is reported first.
    if (args.size() != 5) return Usage("set takes KEY NAME TYPE DATA");
    auto k = key_at(1);
    if (!k) return Usage("unknown root in " + args[1]);
    return Set(*k, args[2], args[3], args[4], view);
  }
  if (command == "query" || command == "delete") {
    if (args.size() != 2 && args.size() != 3) return Usage(command + " takes KEY [NAME]");
    auto k = key_at(1);
    if (!k) return Usage("unknown root in " + args[1]);
    std::optional<std::string> name;
    if (args.size() == 3) name = args[2];
    return command == "query" ? Query(*k, name, view) : Delete(*k, name, view);
  }
  if (command == "dump") {
    if (args.size() > 2) return Usage("dump takes [KEY]");
    std::vector<KeyArg> keys;
    if (args.size() == 2) {
      auto k = key_at(1);
      if (!k) return Usage("unknown root in " + args[1]);
      keys.push_back(*k);
    } else {
      // With no KEY, both roots are dumped in turn: HKLM, then HKCU.
      keys.push_back({HKEY_LOCAL_MACHINE, "HKLM", L""});
      keys.push_back({HKEY_CURRENT_USER, "HKCU", L""});
    }
    for (const auto& k : keys) {
      LONG rc = Dump(k.root, k.sub_key, Shown(k), view);
      // Stops at the first root that fails; lines already printed remain.
      if (rc != ERROR_SUCCESS) return Fail(rc, "dump " + Shown(k));
    }
    return kOk;
  }
  return Usage("unknown command " + command);
}
