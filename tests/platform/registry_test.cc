/*
 * Exercises the registry emulation against the behavior of the Win32 registry calls whose names it
 * shares: value types and bytes round-trip unchanged, names match case-insensitively but keep
 * their first spelling, and error codes, buffer sizing, enumeration order, deletion, 32-bit
 * redirection, HKCR merging, HKU, elevation, handle lifetime and concurrency are each checked.
 * Tests use the RegistryTest fixture, whose machine_ supplies the root directory holding the
 * database and the staged facts that Update changes. Keys closes the handles a test opened, Set
 * and SetSz write raw or string bytes, and Read, ReadSz and SubKeyNames open, read and enumerate.
 * The last test drives RegistryStore directly, several at once on a new database file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_store.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

using platform::RegValue;

// Builds raw bytes from ints, each kept to its low eight bits, so test data can hold embedded NULs
// and bytes such as 0xFE.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Encodes v as n little-endian bytes, low byte first: Le(0xDEADBEEF, 4) is EF BE AD DE and Le(5,
// 8) is 05 followed by seven zero bytes.
std::string Le(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Opens or creates keys for a test and closes them at the end.
class Keys {
 public:
  // Closes every recorded handle and ignores the return codes, so a handle whose key was deleted
  // meanwhile closes without failing the test.
  ~Keys() {
    for (HKEY k : open_) platform::RegCloseKey(k);
  }
  // With no rc_out a failed create is a non-fatal test failure naming the path; with rc_out the
  // caller checks the code, which is how tests expect a refusal. Only non-null handles are
  // recorded, so a refused create leaves nothing to close.
  HKEY Create(HKEY root, const wchar_t* path, REGSAM sam = KEY_ALL_ACCESS, LONG* rc_out = nullptr) {
    HKEY key = nullptr;
    LONG rc = platform::RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &key, nullptr);
    if (rc_out != nullptr) {
      *rc_out = rc;
    } else {
      EXPECT_EQ(rc, ERROR_SUCCESS) << platform::WideToUtf8(path);
    }
    if (key != nullptr) open_.push_back(key);
    return key;
  }
  // rc must not be null, since it always receives the open's code; as in Create, a handle is
  // recorded only when one came back.
  HKEY Open(HKEY root, const wchar_t* path, REGSAM sam, LONG* rc) {
    HKEY key = nullptr;
    *rc = platform::RegOpenKeyExW(root, path, 0, sam, &key);
    if (key != nullptr) open_.push_back(key);
    return key;
  }

 private:
  // The handles the destructor closes, in the order they were obtained.
  std::vector<HKEY> open_;
};

// Passes the string's own size as the byte count, so embedded NULs, odd lengths and the empty
// string reach the store exactly as given.
LONG Set(HKEY key, const wchar_t* name, DWORD type, const std::string& data) {
  return platform::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                  static_cast<DWORD>(data.size()));
}

// RegSzBytes includes the terminator: "abcdef" becomes 7 UTF-16 units, 14 bytes.
LONG SetSz(HKEY key, const wchar_t* name, std::wstring_view text) {
  return Set(key, name, REG_SZ, platform::RegSzBytes(text));
}

// Reads a value of a key path below a root; the error code when it fails.
LONG Read(HKEY root, const wchar_t* path, const wchar_t* name, RegValue* out, REGSAM sam = KEY_READ) {
  HKEY key = nullptr;
  LONG rc = platform::RegOpenKeyExW(root, path, 0, sam, &key);
  if (rc != ERROR_SUCCESS) return rc;
  // The key is closed whether or not the read succeeded; the read's code is what the caller gets.
  rc = platform::RegReadValue(key, name, out);
  platform::RegCloseKey(key);
  return rc;
}

std::string ReadSz(HKEY root, const wchar_t* path, const wchar_t* name, REGSAM sam = KEY_READ) {
  RegValue v;
  // Any failed open or read becomes "<missing>", so an expectation shows the failure as a plain
  // string mismatch.
  if (Read(root, path, name, &v, sam) != ERROR_SUCCESS) return "<missing>";
  // Drops the last two bytes as the terminator before decoding: "64" written by SetSz is 6 bytes,
  // of which the first 4 are decoded.
  return platform::WideToUtf8(platform::Utf16LeBytesToWide(v.data.substr(0, v.data.size() - 2)));
}

// Collects sub-key names by index until ERROR_NO_MORE_ITEMS; any other code fails the test and
// ends the list early.
std::vector<std::wstring> SubKeyNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[260];
    // chars is reset each round because the call overwrites it with the name's length, without the
    // terminator, which is the length emplace_back uses.
    DWORD chars = 260;
    LONG rc = platform::RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  return names;
}

// Fixture for every test below; machine_ gives the root directory the database lives in and Update
// for the staged facts.
class RegistryTest : public testsupport::MachineTest {};

TEST_F(RegistryTest, EveryValueTypeKeepsItsTypeAndBytes) {
  // Thirteen names cover each type plus malformed data, such as odd-length and unterminated
  // strings, a two-byte DWORD and a REG_NONE; each must come back with the type and bytes written,
  // with no check of the data against the type.
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {L"Text", REG_SZ, platform::RegSzBytes(L"C:\\Program Files\\Maker \u4e2d\u6587")},
      {L"Expand", REG_EXPAND_SZ, platform::RegSzBytes(L"%TEMP%\\x")},
      {L"Dword", REG_DWORD, Le(0xDEADBEEF, 4)},
      {L"Qword", REG_QWORD, Le(0xFFFFFFFFFFFFFFFFull, 8)},
      {L"Binary", REG_BINARY, Bytes({0, 1, 0xFE, 0xFF, 0})},
      {L"EmptyBinary", REG_BINARY, ""},
      {L"Multi", REG_MULTI_SZ, platform::RegSzBytes(L"a") + platform::RegSzBytes(L"bc") + Bytes({0, 0})},
      {L"OddText", REG_SZ, Bytes({'A', 0, 'B'})},
      {L"NoTerminator", REG_SZ, Bytes({'A', 0, 'B', 0})},
      {L"OnlyNul", REG_SZ, Bytes({0, 0})},
      {L"ShortDword", REG_DWORD, Bytes({1, 2})},
      {L"None", REG_NONE, Bytes({7})},
      {L"", REG_SZ, platform::RegSzBytes(L"default value")},
  };
  Keys keys;
  HKEY key = keys.Create(HKEY_CURRENT_USER, L"Software\\Maker\\Types");
  // All values are written before any is read, so the reads also show that later writes left
  // earlier values intact.
  for (const auto& c : cases) ASSERT_EQ(Set(key, c.name, c.type, c.data), ERROR_SUCCESS);
  for (const auto& c : cases) {
    RegValue v;
    ASSERT_EQ(Read(HKEY_CURRENT_USER, L"Software\\Maker\\Types", c.name, &v), ERROR_SUCCESS);
    EXPECT_EQ(v.type, c.type) << platform::WideToUtf8(c.name);
    EXPECT_EQ(v.data, c.data) << platform::WideToUtf8(c.name);
  }
  // A null name is the default value, as the empty name is.
  RegValue v;
  ASSERT_EQ(Read(HKEY_CURRENT_USER, L"Software\\Maker\\Types", nullptr, &v), ERROR_SUCCESS);
  EXPECT_EQ(v.data, platform::RegSzBytes(L"default value"));
  // Setting again replaces type and bytes.
  ASSERT_EQ(Set(key, L"Dword", REG_QWORD, Le(5, 8)), ERROR_SUCCESS);
  // Reading "dword" finds the value written as "Dword", and the rewrite has replaced its type as
  // well as its bytes.
  ASSERT_EQ(Read(HKEY_CURRENT_USER, L"Software\\Maker\\Types", L"dword", &v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_QWORD);
  EXPECT_EQ(v.data, Le(5, 8));
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
  Keys keys;
  DWORD disposition = 0;
  HKEY key = nullptr;
  // The same path in two spellings: the first create makes the key, the upper-case one opens it.
  ASSERT_EQ(platform::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Maker\\App", 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  platform::RegCloseKey(key);
  ASSERT_EQ(platform::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MAKER\\APP", 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  ASSERT_EQ(SetSz(key, L"Version", L"1.2.3.4"), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(key, L"VERSION", L"2.0.0.0"), ERROR_SUCCESS);  // the same value
  platform::RegCloseKey(key);

  // An all-lower-case path and name still find the value, which holds the second write.
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"software\\maker\\app", L"version"), "2.0.0.0");
  LONG rc = 0;
  HKEY maker = keys.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\maker", KEY_READ, &rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  // The sub-key keeps the spelling it was created with, App, not the upper-case spelling used
  // later.
  EXPECT_EQ(SubKeyNames(maker), std::vector<std::wstring>{L"App"});
  HKEY app = keys.Open(maker, L"app", KEY_READ, &rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  wchar_t name[32];
  DWORD chars = 32;
  ASSERT_EQ(platform::RegEnumValueW(app, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // The value keeps its first spelling, Version, though the last write used VERSION; index 1 then
  // shows there is only one value.
  EXPECT_EQ(std::wstring(name, chars), L"Version");
  EXPECT_EQ(platform::RegEnumValueW(app, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, MissingKeysAndValuesAndBadArguments) {
  Keys keys;
  HKEY key = keys.Create(HKEY_CURRENT_USER, L"Software\\Maker");
  // opened starts non-null so the expectation below proves that a failed open clears it.
  HKEY opened = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(platform::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Missing\\Deeper", 0, KEY_READ, &opened),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(opened, nullptr);
  DWORD type = 0;
  DWORD size = 0;
  EXPECT_EQ(platform::RegQueryValueExW(key, L"Nope", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // The empty name is the default value, which this key does not have.
  EXPECT_EQ(platform::RegQueryValueExW(key, L"", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::RegDeleteValueW(key, L"Nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::RegDeleteKeyW(key, L"Nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::RegDeleteTreeW(key, L"Nope"), ERROR_FILE_NOT_FOUND);

  // A leading or doubled backslash is a bad path, while a trailing one is accepted and the key
  // opens.
  EXPECT_EQ(platform::RegOpenKeyExW(HKEY_CURRENT_USER, L"\\Software", 0, KEY_READ, &opened), ERROR_BAD_PATHNAME);
  EXPECT_EQ(platform::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\\\Maker", 0, KEY_READ, &opened),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(platform::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Maker\\", 0, KEY_READ, &opened), ERROR_SUCCESS);
  platform::RegCloseKey(opened);

  BYTE buffer[4];
  // Data without a size pointer is ERROR_INVALID_PARAMETER even though the value x does not exist,
  // so the argument check comes first.
  EXPECT_EQ(platform::RegQueryValueExW(key, L"x", nullptr, &type, buffer, nullptr), ERROR_INVALID_PARAMETER);
  // Null data with a nonzero size is ERROR_NOACCESS; with size 0 the same write succeeds.
  EXPECT_EQ(platform::RegSetValueExW(key, L"x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  EXPECT_EQ(platform::RegSetValueExW(key, L"x", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);

  // A handle value never handed out is rejected for queries and for closing, as is null; closing a
  // predefined root reports success.
  HKEY bogus = reinterpret_cast<HKEY>(0x1234);
  EXPECT_EQ(platform::RegQueryValueExW(bogus, L"x", nullptr, &type, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(platform::RegCloseKey(bogus), ERROR_INVALID_HANDLE);
  EXPECT_EQ(platform::RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(platform::RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

  HKEY temp = nullptr;
  ASSERT_EQ(platform::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &temp), ERROR_SUCCESS);
  EXPECT_EQ(platform::RegCloseKey(temp), ERROR_SUCCESS);
  // After the close the same handle value is dead: a second close and a query both report
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(platform::RegCloseKey(temp), ERROR_INVALID_HANDLE);
  EXPECT_EQ(platform::RegQueryValueExW(temp, L"x", nullptr, &type, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, QuerySizesTheBufferLikeWindows) {
  Keys keys;
  HKEY key = keys.Create(HKEY_CURRENT_USER, L"Software\\Maker");
  std::string text = platform::RegSzBytes(L"abcdef");  // 14 bytes
  ASSERT_EQ(Set(key, L"Text", REG_SZ, text), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, L"Odd", REG_SZ, Bytes({'A', 0, 'B', 0, 0})), ERROR_SUCCESS);

  DWORD type = 0;
  DWORD size = 0;
  // Null data with a size pointer asks only for the size, here 14.
  ASSERT_EQ(platform::RegQueryValueExW(key, L"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 14u);

  BYTE buffer[32] = {};
  // A buffer of 8 for 14 bytes gives ERROR_MORE_DATA, with size set to the 14 needed and the type
  // still filled in.
  size = 8;
  EXPECT_EQ(platform::RegQueryValueExW(key, L"Text", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(type, REG_SZ);
  size = 14;
  ASSERT_EQ(platform::RegQueryValueExW(key, L"Text", nullptr, &type, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), text);
  // A larger buffer succeeds, size shrinks to the 14 bytes written, and the type pointer may be
  // null.
  size = sizeof(buffer);
  ASSERT_EQ(platform::RegQueryValueExW(key, L"Text", nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 14u);

  // A value of odd size does not fit the even-sized buffer made from its size.
  ASSERT_EQ(platform::RegQueryValueExW(key, L"Odd", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  // Four bytes is one short of the 5-byte value, so the query fails and reports 5.
  size = 4;
  EXPECT_EQ(platform::RegQueryValueExW(key, L"Odd", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);

  // An 8-byte query of a 4-byte value succeeds with the value's own size.
  ASSERT_EQ(Set(key, L"Dword", REG_DWORD, Le(7, 4)), ERROR_SUCCESS);
  ULONGLONG q = 0;
  size = sizeof(q);
  ASSERT_EQ(platform::RegQueryValueExW(key, L"Dword", nullptr, &type, reinterpret_cast<BYTE*>(&q), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
}

TEST_F(RegistryTest, EnumeratesKeysByNameAndValuesInOrderOfCreation) {
  Keys keys;
  HKEY key = keys.Create(HKEY_CURRENT_USER, L"Software\\Enum");
  for (const wchar_t* name : {L"beta", L"Alpha", L"gamma", L"A longer sub-key name"}) {
    keys.Create(key, name);
  }
  // Sub-keys enumerate in case-insensitive name order, not creation order: "A longer sub-key name"
  // sorts before "Alpha" because the space after A comes before l.
  EXPECT_EQ(SubKeyNames(key), (std::vector<std::wstring>{L"A longer sub-key name", L"Alpha", L"beta", L"gamma"}));

  ASSERT_EQ(SetSz(key, L"zeta", L"1"), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, L"Eta", REG_QWORD, Le(2, 8)), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(key, L"ZETA", L"again"), ERROR_SUCCESS);  // keeps its place
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[16];
    DWORD chars = 16;
    DWORD type = 0;
    BYTE data[64];
    DWORD size = sizeof(data);
    LONG rc = platform::RegEnumValueW(key, i, name, &chars, nullptr, &type, data, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.emplace_back(name, chars);
    // Index 0 is zeta, whose data is now the rewrite's "again".
    if (i == 0) {
      EXPECT_EQ(type, REG_SZ);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), platform::RegSzBytes(L"again"));
    }
  }
  // Values enumerate in creation order, and the rewrite through ZETA kept both the place and the
  // spelling zeta.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"zeta", L"Eta"}));

  // Name buffers count the terminator; a buffer one too small is too small.
  wchar_t name[8];
  DWORD chars = 5;  // "Alpha" needs 6
  EXPECT_EQ(platform::RegEnumKeyExW(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  chars = 6;
  ASSERT_EQ(platform::RegEnumKeyExW(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // Index 1 is Alpha in the sorted order; on success chars comes back as 5, the length without the
  // terminator.
  EXPECT_EQ(chars, 5u);
  EXPECT_EQ(std::wstring(name), L"Alpha");
  // Value data too small: the name is fine, the data size is reported.
  chars = 8;
  DWORD size = 2;
  BYTE small[2];
  EXPECT_EQ(platform::RegEnumValueW(key, 0, name, &chars, nullptr, nullptr, small, &size), ERROR_MORE_DATA);
  // The required size is 12 bytes: "again" is 5 units plus the terminator, 2 bytes each.
  EXPECT_EQ(size, platform::RegSzBytes(L"again").size());

  DWORD sub_keys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0;
  FILETIME written{};
  ASSERT_EQ(platform::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, &max_sub, nullptr, &values,
                                       &max_name, &max_data, nullptr, &written),
            ERROR_SUCCESS);
  // Four sub-keys; max_sub 21 is the length of "A longer sub-key name"; the values are zeta and
  // Eta; max_name 4 is the length of zeta; max_data 12 is "again", larger than Eta's 8.
  EXPECT_EQ(sub_keys, 4u);
  EXPECT_EQ(max_sub, 21u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_name, 4u);
  EXPECT_EQ(max_data, 12u);
  EXPECT_NE(written.dwHighDateTime, 0u);

  // Enumerating a key that was opened for writing only is refused.
  LONG rc = 0;
  // KEY_WRITE does not include the right to enumerate sub-keys, so the open succeeds but listing
  // is refused.
  HKEY write_only = keys.Open(HKEY_CURRENT_USER, L"Software\\Enum", KEY_WRITE, &rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  chars = 8;
  EXPECT_EQ(platform::RegEnumKeyExW(write_only, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
            ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, WritingTheValueAKeyHoldsChangesNothingAndSyncsNothing) {
  Keys keys;
  HKEY key = keys.Create(HKEY_CURRENT_USER, L"Software\\Same");
  ASSERT_EQ(SetSz(key, L"Version", L"1.0.0.0"), ERROR_SUCCESS);
  // The write-ahead log beside the database grows when a write commits, so its size shows whether
  // one did.
  const std::filesystem::path wal = machine_.root() / "registry.db-wal";
  // Joins the key's last-write FILETIME into one 64-bit number so two times compare directly.
  auto last_write = [&] {
    FILETIME t{};
    EXPECT_EQ(platform::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, &t),
              ERROR_SUCCESS);
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  struct Write {
    const char* what;
    DWORD type;
    std::string data;
    bool changes;
  };
  const std::string sz = platform::RegSzBytes(L"1.0.0.0");
  // Each row is compared with what the row before left: a new type with the same bytes is a
  // change, a repeat of type and bytes is not, and empty after non-empty is a change while empty
  // again is not.
  const Write writes[] = {
      {"the same type and bytes", REG_SZ, sz, false},
      {"the same bytes as another type", REG_EXPAND_SZ, sz, true},
      {"that type again", REG_EXPAND_SZ, sz, false},
      {"other bytes", REG_EXPAND_SZ, platform::RegSzBytes(L"5.2.0.17"), true},
      {"a prefix of them", REG_EXPAND_SZ, platform::RegSzBytes(L"5.2.0.17").substr(0, 4), true},
      {"no bytes", REG_EXPAND_SZ, std::string(), true},
      {"no bytes again", REG_EXPAND_SZ, std::string(), false},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    const std::uint64_t before = last_write();
    const auto wal_before = std::filesystem::file_size(wal);
    // The pause lets a real change get a later time than before, so an equal timestamp means
    // nothing was written.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(Set(key, L"Version", w.type, w.data), ERROR_SUCCESS);
    RegValue v;
    // The value is read back in every case, so a write that changes nothing is still seen to hold
    // the requested type and bytes.
    ASSERT_EQ(platform::RegReadValue(key, L"Version", &v), ERROR_SUCCESS);
    EXPECT_EQ(v.type, w.type);
    EXPECT_EQ(v.data, w.data);
    if (w.changes) {
      EXPECT_GT(last_write(), before);
      EXPECT_GT(std::filesystem::file_size(wal), wal_before);
    } else {
      EXPECT_EQ(last_write(), before);
      EXPECT_EQ(std::filesystem::file_size(wal), wal_before);  // no commit to sync
    }
  }
}

TEST_F(RegistryTest, DeletingKeysAndTrees) {
  Keys keys;
  HKEY top = keys.Create(HKEY_CURRENT_USER, L"Software\\Tree");
  // Creating A\B\C makes the missing A and B on the way; the later create of A\B then opens the
  // existing key.
  keys.Create(HKEY_CURRENT_USER, L"Software\\Tree\\A\\B\\C");
  HKEY b = keys.Create(HKEY_CURRENT_USER, L"Software\\Tree\\A\\B");
  ASSERT_EQ(SetSz(b, L"v", L"x"), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(top, L"keep", L"me"), ERROR_SUCCESS);

  // A key with sub-keys cannot be deleted on its own.
  EXPECT_EQ(platform::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Tree\\A"), ERROR_ACCESS_DENIED);
  // A leaf can, values and all; its open handle then reports the deletion.
  ASSERT_EQ(platform::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Tree\\A\\B\\C"), ERROR_SUCCESS);
  // A second delete of the same path finds nothing.
  EXPECT_EQ(platform::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Tree\\A\\B\\C"), ERROR_FILE_NOT_FOUND);
  // An empty sub-key deletes the key the handle itself names; b holds only a value by now, C being
  // gone.
  ASSERT_EQ(platform::RegDeleteKeyW(b, L""), ERROR_SUCCESS);
  // The handle is still a valid handle, but every use of it reports ERROR_KEY_DELETED.
  EXPECT_EQ(SetSz(b, L"v", L"y"), ERROR_KEY_DELETED);
  DWORD size = 0;
  EXPECT_EQ(platform::RegQueryValueExW(b, L"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  // Re-creating the same path makes a new key; the old handle stays dead.
  keys.Create(HKEY_CURRENT_USER, L"Software\\Tree\\A\\B\\C\\D");
  EXPECT_EQ(platform::RegQueryValueExW(b, L"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);

  // A null sub-key empties the key but keeps it.
  ASSERT_EQ(platform::RegDeleteTreeW(top, nullptr), ERROR_SUCCESS);
  // Both the sub-keys and top's own value keep are gone, yet writing through top still works.
  EXPECT_TRUE(SubKeyNames(top).empty());
  EXPECT_EQ(platform::RegQueryValueExW(top, L"keep", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetSz(top, L"still", L"here"), ERROR_SUCCESS);

  // X\Y\Z gives the whole-tree delete deeper levels to remove.
  keys.Create(HKEY_CURRENT_USER, L"Software\\Tree\\X\\Y\\Z");
  ASSERT_EQ(platform::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Tree"), ERROR_SUCCESS);
  RegValue v;
  EXPECT_EQ(Read(HKEY_CURRENT_USER, L"Software\\Tree", L"still", &v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Read(HKEY_CURRENT_USER, L"Software\\Tree\\X\\Y\\Z", L"", &v), ERROR_FILE_NOT_FOUND);
  // Deleting Software\Tree itself also killed the key top names.
  EXPECT_EQ(SetSz(top, L"v", L"z"), ERROR_KEY_DELETED);

  // Roots are not deleted.
  EXPECT_EQ(platform::RegDeleteKeyW(HKEY_CURRENT_USER, L""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, DeleteTreeByEnumeratingTheFirstSubKeyAgainAndAgain) {
  // The pattern a recursive delete uses: delete the key; when it has
  // sub-keys, delete sub-key 0 until none is left, then the key.
  Keys keys;
  // The four paths give branches of one and two levels under R, so the removal recurses more than
  // once.
  for (const wchar_t* p : {L"Software\\R\\a\\1", L"Software\\R\\a\\2", L"Software\\R\\b", L"Software\\R\\c\\x\\y"}) {
    keys.Create(HKEY_CURRENT_USER, p);
  }
  // A std::function so the lambda can call itself; it returns whether the path is gone.
  std::function<bool(const std::wstring&)> remove = [&](const std::wstring& path) {
    // A leaf deletes at once; a key with sub-keys is refused and falls through to being emptied.
    if (platform::RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str()) == ERROR_SUCCESS) return true;
    HKEY key = nullptr;
    LONG rc = platform::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key);
    // A key that is already missing counts as removed; any other open failure does not.
    if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND;
    for (;;) {
      wchar_t name[260];
      DWORD chars = 260;
      // Always index 0: each removal shifts the rest down, so the next sub-key is at 0 again.
      if (platform::RegEnumKeyExW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      // A failed removal ends the loop, since index 0 would return the same sub-key forever.
      if (!remove(path + L"\\" + name)) break;
    }
    platform::RegCloseKey(key);
    // Fails if any sub-key was left behind.
    return platform::RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str()) == ERROR_SUCCESS;
  };
  EXPECT_TRUE(remove(L"Software\\R"));
  RegValue v;
  EXPECT_EQ(Read(HKEY_CURRENT_USER, L"Software\\R", L"", &v), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ThirtyTwoBitViewLivesUnderWow6432Node) {
  Keys keys;
  HKEY k32 = keys.Create(HKEY_LOCAL_MACHINE, L"Software\\Maker", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  ASSERT_EQ(SetSz(k32, L"View", L"32"), ERROR_SUCCESS);
  HKEY k64 = keys.Create(HKEY_LOCAL_MACHINE, L"Software\\Maker", KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  ASSERT_EQ(SetSz(k64, L"View", L"64"), ERROR_SUCCESS);

  // Without a view flag, HKLM\Software is the 64-bit key.
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"Software\\Maker", L"View"), "64");
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"Software\\Maker", L"View", KEY_READ | KEY_WOW64_64KEY), "64");
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"Software\\Maker", L"View", KEY_READ | KEY_WOW64_32KEY), "32");
  // The 32-bit key is stored under WOW6432Node and reads there by that path, with or without the
  // 32-bit flag.
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Maker", L"View"), "32");
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Maker", L"View", KEY_READ | KEY_WOW64_32KEY), "32");
  // A handle opened in the 32-bit view keeps the keys below it in that view.
  LONG rc = 0;
  HKEY software32 = keys.Open(HKEY_LOCAL_MACHINE, L"Software", KEY_READ | KEY_WOW64_32KEY, &rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  // Maker is opened relative to the 32-bit Software handle with no flag, yet lands in the 32-bit
  // key.
  EXPECT_EQ(ReadSz(software32, L"Maker", L"View"), "32");

  // A key only in the 32-bit view is missing in the 64-bit one, and the
  // other way round; HKCU and the classes are not redirected.
  keys.Create(HKEY_LOCAL_MACHINE, L"Software\\Only32", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  HKEY missing = nullptr;
  // The default view is 64-bit, where Only32 does not exist.
  EXPECT_EQ(platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Only32", 0, KEY_READ, &missing),
            ERROR_FILE_NOT_FOUND);
  HKEY user = keys.Create(HKEY_CURRENT_USER, L"Software\\Maker", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  ASSERT_EQ(SetSz(user, L"View", L"user"), ERROR_SUCCESS);
  // Under HKCU the 32-bit flag reaches the same key the plain path does.
  EXPECT_EQ(ReadSz(HKEY_CURRENT_USER, L"Software\\Maker", L"View"), "user");
  HKEY classes = keys.Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.x", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  ASSERT_EQ(SetSz(classes, L"", L"shared"), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.x", L""), "shared");

  // Deleting in the 32-bit view leaves the 64-bit key alone.
  ASSERT_EQ(platform::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Only32", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  ASSERT_EQ(platform::RegDeleteValueW(k32, L"View"), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"Software\\Maker", L"View"), "64");
}

TEST_F(RegistryTest, ClassesRootMergesTheUserOverTheMachine) {
  Keys keys;
  HKEY machine = keys.Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Proto");
  ASSERT_EQ(SetSz(machine, L"", L"machine"), ERROR_SUCCESS);
  keys.Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Proto\\shell");
  keys.Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.apk");

  // Only the machine has it: HKCR shows the machine's key.
  EXPECT_EQ(ReadSz(HKEY_CLASSES_ROOT, L"proto", L""), "machine");

  // The user's key hides the machine's values; sub-keys are the union.
  HKEY user = keys.Create(HKEY_CURRENT_USER, L"Software\\Classes\\Proto");
  ASSERT_EQ(SetSz(user, L"", L"user"), ERROR_SUCCESS);
  keys.Create(HKEY_CURRENT_USER, L"Software\\Classes\\Proto\\DefaultIcon");
  keys.Create(HKEY_CURRENT_USER, L"Software\\Classes\\Proto\\SHELL");
  // Now the user's default value wins over the machine's.
  EXPECT_EQ(ReadSz(HKEY_CLASSES_ROOT, L"Proto", L""), "user");
  LONG rc = 0;
  HKEY merged = keys.Open(HKEY_CLASSES_ROOT, L"Proto", KEY_ALL_ACCESS, &rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  // The machine's shell and the user's SHELL are one sub-key, listed once in the user's spelling,
  // next to DefaultIcon.
  EXPECT_EQ(SubKeyNames(merged), (std::vector<std::wstring>{L"DefaultIcon", L"SHELL"}));

  // Writing a key that the user has goes to the user's key.
  ASSERT_EQ(SetSz(merged, L"URL Protocol", L"C:\\launcher.exe"), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(HKEY_CURRENT_USER, L"Software\\Classes\\Proto", L"URL Protocol"), "C:\\launcher.exe");
  RegValue v;
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Proto", L"URL Protocol", &v), ERROR_FILE_NOT_FOUND);

  // A new key goes beside its nearest existing parent: the user's when the
  // user has it, the machine's otherwise (and at the top).
  HKEY open = keys.Create(HKEY_CLASSES_ROOT, L"Proto\\shell\\open\\command");
  ASSERT_EQ(SetSz(open, L"", L"cmd"), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(HKEY_CURRENT_USER, L"Software\\Classes\\Proto\\shell\\open\\command", L""), "cmd");
  // Fresh exists nowhere, so it is made under the machine's Classes.
  HKEY fresh = keys.Create(HKEY_CLASSES_ROOT, L"Fresh\\DefaultIcon");
  ASSERT_EQ(SetSz(fresh, L"", L"icon"), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Fresh\\DefaultIcon", L""), "icon");
  EXPECT_EQ(ReadSz(HKEY_CLASSES_ROOT, L"Fresh\\DefaultIcon", L""), "icon");
  // .apk exists only for the machine, so the create opens that key and the write lands there.
  HKEY apk = keys.Create(HKEY_CLASSES_ROOT, L".apk");
  ASSERT_EQ(SetSz(apk, L"", L"Maker.apk"), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.apk", L""), "Maker.apk");

  // Deleting through HKCR removes the user's key first; then the machine's shows.
  ASSERT_EQ(platform::RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Proto"), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(HKEY_CLASSES_ROOT, L"Proto", L""), "machine");
  // The merged handle now shows the machine's key, whose only sub-key is shell.
  EXPECT_EQ(SubKeyNames(merged), std::vector<std::wstring>{L"shell"});
  // The second delete removes the machine's key, which leaves the merged handle deleted.
  ASSERT_EQ(platform::RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Proto"), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(platform::RegQueryValueExW(merged, L"", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, UsersHoldsTheCurrentUserUnderItsSid) {
  Keys keys;
  HKEY user = keys.Create(HKEY_CURRENT_USER, L"Software\\Maker");
  ASSERT_EQ(SetSz(user, L"Who", L"me"), ERROR_SUCCESS);
  // HKU lists exactly one SID, starting S-1-5-21-, and the HKCU data is reachable below it.
  auto sids = SubKeyNames(HKEY_USERS);
  ASSERT_EQ(sids.size(), 1u);
  EXPECT_EQ(sids[0].rfind(L"S-1-5-21-", 0), 0u);
  std::wstring path = sids[0] + L"\\Software\\Maker";
  EXPECT_EQ(ReadSz(HKEY_USERS, path.c_str(), L"Who"), "me");
}

TEST_F(RegistryTest, MachineWritesNeedElevation) {
  Keys keys;
  HKEY existing = keys.Create(HKEY_LOCAL_MACHINE, L"Software\\Maker");
  ASSERT_EQ(SetSz(existing, L"Version", L"1.0"), ERROR_SUCCESS);
  HKEY proto = keys.Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Proto");
  ASSERT_EQ(SetSz(proto, L"", L"machine"), ERROR_SUCCESS);
  // From here on the process counts as not elevated.
  machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });

  // Writes through a handle opened while elevated still need elevation.
  EXPECT_EQ(SetSz(existing, L"Version", L"2.0"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::RegDeleteValueW(existing, L"Version"), ERROR_ACCESS_DENIED);

  LONG rc = 0;
  // Opening a machine key with write access is refused, with or without a view flag, and no handle
  // comes back.
  EXPECT_EQ(keys.Open(HKEY_LOCAL_MACHINE, L"Software\\Maker", KEY_WRITE, &rc), nullptr);
  EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
  EXPECT_EQ(keys.Open(HKEY_LOCAL_MACHINE, L"Software\\Maker", KEY_ALL_ACCESS | KEY_WOW64_64KEY, &rc), nullptr);
  EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
  EXPECT_EQ(keys.Create(HKEY_LOCAL_MACHINE, L"Software\\Maker\\New", KEY_READ | KEY_WRITE, &rc), nullptr);
  EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
  // Setting a value on HKLM itself is refused too, as are both kinds of delete.
  EXPECT_EQ(SetSz(HKEY_LOCAL_MACHINE, L"AtTheRoot", L"x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Maker"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Maker"), ERROR_ACCESS_DENIED);

  // Reading is fine, and nothing was changed.
  HKEY reader = keys.Open(HKEY_LOCAL_MACHINE, L"Software\\Maker", KEY_READ | KEY_WOW64_64KEY, &rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  // The value still reads 1.0, so none of the refused calls wrote anything.
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"Software\\Maker", L"Version"), "1.0");
  // Opening an existing key for reading through create works too.
  EXPECT_NE(keys.Create(HKEY_LOCAL_MACHINE, L"Software\\Maker", KEY_READ), nullptr);
  // A handle opened for reading never writes, elevated or not.
  EXPECT_EQ(SetSz(reader, L"Version", L"3.0"), ERROR_ACCESS_DENIED);

  // The user's keys stay writable, also through HKCR and HKU; a class key
  // that only the machine has is not.
  HKEY user = keys.Create(HKEY_CURRENT_USER, L"Software\\Maker\\Sub");
  EXPECT_EQ(SetSz(user, L"Version", L"u"), ERROR_SUCCESS);
  // Proto exists only for the machine, so creating below it or opening it for writing through HKCR
  // is refused.
  EXPECT_EQ(keys.Create(HKEY_CLASSES_ROOT, L"Proto\\shell", KEY_ALL_ACCESS, &rc), nullptr);
  EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
  EXPECT_EQ(keys.Open(HKEY_CLASSES_ROOT, L"Proto", KEY_WRITE, &rc), nullptr);
  EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
  keys.Create(HKEY_CURRENT_USER, L"Software\\Classes\\Proto");
  // Once the user has its own Proto, the same create lands in the user's tree and succeeds.
  HKEY user_proto = keys.Create(HKEY_CLASSES_ROOT, L"Proto\\shell", KEY_ALL_ACCESS, &rc);
  EXPECT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(SetSz(user_proto, L"", L"x"), ERROR_SUCCESS);
  std::wstring sid = SubKeyNames(HKEY_USERS).at(0);
  // The user's own SID under HKU is writable; .DEFAULT is not.
  EXPECT_NE(keys.Create(HKEY_USERS, (sid + L"\\Software\\Other").c_str(), KEY_ALL_ACCESS, &rc), nullptr);
  EXPECT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(keys.Create(HKEY_USERS, L".DEFAULT\\Software", KEY_ALL_ACCESS, &rc), nullptr);
  EXPECT_EQ(rc, ERROR_ACCESS_DENIED);

  // A tool may act as an elevated process.
  platform::RegActAsElevated(true);
  EXPECT_EQ(SetSz(existing, L"Version", L"4.0"), ERROR_SUCCESS);
  platform::RegActAsElevated(false);
  // The elevated write stuck: opening the key again reads 4.0.
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"Software\\Maker", L"Version"), "4.0");
}

TEST_F(RegistryTest, HandlesDoNotOutliveTheirMachine) {
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Maker", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetSz(key, L"v", L"first"), ERROR_SUCCESS);
  {
    // Making another machine ends the fixture's handles: key now gives ERROR_INVALID_HANDLE, and
    // the new registry has no Software\Maker.
    testsupport::TempMachine other;
    EXPECT_EQ(SetSz(key, L"v", L"second"), ERROR_INVALID_HANDLE);
    RegValue v;
    EXPECT_EQ(Read(HKEY_CURRENT_USER, L"Software\\Maker", L"v", &v), ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(RegistryTest, ThreadsOfOneProcessWriteSafely) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes 50 distinct values into its own key, T0 to T3, creating and closing the
    // key each round, so the threads share only the store.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        HKEY key = nullptr;
        std::wstring path = L"Software\\Threads\\T" + std::to_wstring(t);
        if (platform::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                      nullptr) != ERROR_SUCCESS) {
          // A failed create skips that value, which the count below would show.
          continue;
        }
        std::wstring name = L"v" + std::to_wstring(i);
        SetSz(key, name.c_str(), L"x");
        platform::RegCloseKey(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    LONG rc = 0;
    Keys keys;
    std::wstring path = L"Software\\Threads\\T" + std::to_wstring(t);
    HKEY key = keys.Open(HKEY_CURRENT_USER, path.c_str(), KEY_READ, &rc);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(platform::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                                         nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Exactly 50 values per key means no write was lost or doubled.
    EXPECT_EQ(values, static_cast<DWORD>(kEach));
  }
}

// Stores that open a new machine's registry at the same moment (as processes
// starting together do) all end up in one database, made whole before any
// of them uses it; nothing of the making is left.
TEST_F(RegistryTest, StoresOpeningANewRegistryTogetherShareOneDatabase) {
  const std::filesystem::path db = machine_.root() / "registry.db";
  // The database must not exist yet, so every store below starts without one.
  ASSERT_FALSE(std::filesystem::exists(db));
  constexpr int kStores = 8;
  const std::wstring sid = L"S-1-5-21-1-2-3-1001";
  // ready is a spin barrier: no thread builds its store until all eight have arrived, so the opens
  // overlap.
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kStores) std::this_thread::yield();
      try {
        // Each store writes in the order Begin, SetValue, Commit, with a value name unique to its
        // thread.
        platform::RegistryStore store(db, sid);
        store.Begin(true);
        // "1234" is four bytes of data, the size of a REG_DWORD.
        store.SetValue(platform::RegistryStore::kUserRoot, L"v" + std::to_wstring(i), REG_DWORD, "1234");
        store.Commit();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  platform::RegistryStore store(db, sid);
  // Eight values under one user root show that all stores wrote into one database.
  EXPECT_EQ(store.Values(platform::RegistryStore::kUserRoot).size(), static_cast<size_t>(kStores));
  // The keys every machine has are there once.
  auto software = store.FindChild(platform::RegistryStore::kMachineRoot, L"SOFTWARE");
  ASSERT_TRUE(software.has_value());
  EXPECT_EQ(store.Children(*software).size(), 2u);  // Classes, WOW6432Node
  // Write-ahead logging is kept in the file's header (read and write
  // versions 2).
  std::ifstream in(db, std::ios::binary);
  char header[20] = {};
  ASSERT_TRUE(in.read(header, sizeof header));
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
  // No file whose name contains registry.db.new may remain in the root.
  for (const auto& entry : std::filesystem::directory_iterator(machine_.root())) {
    EXPECT_EQ(entry.path().filename().string().find("registry.db.new"), std::string::npos) << entry.path();
  }
}

}  // namespace
