/*
 * Tests the registry helpers against a temporary machine. Stage writes values as raw bytes and Raw
 * reads the stored type and bytes back, both through the platform layer. This lets each test check
 * the helpers' type and size rules from both sides, not only round-trip through the helpers. The
 * tests cover string and QWORD reads and writes, key-only creation, non-elevated writes under
 * HKEY_LOCAL_MACHINE, deleting values under HKEY_CURRENT_USER only, deleting trees, and the
 * impersonation guard.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/env/registry_access.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

const wchar_t kKey[] = L"SOFTWARE\\Test\\Values";

// Lays v out as n little-endian bytes, lowest byte first. For example, Le(5, 4) gives the bytes 05
// 00 00 00, the layout of a REG_DWORD 5.
std::string Le(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Stages a value with raw bytes, bypassing the functions under test.
void Stage(HKEY root, const wchar_t* path, const wchar_t* name, DWORD type, const std::string& data) {
  HKEY key = nullptr;
  // Creates every missing key on the path, so nested staging such as the four-level tree below
  // needs no steps in between.
  ASSERT_EQ(platform::RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Writes the bytes exactly as given, with no terminator added, so malformed strings can be
  // staged.
  ASSERT_EQ(platform::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                     static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  platform::RegCloseKey(key);
}

bool KeyExists(HKEY root, const wchar_t* path) {
  HKEY key = nullptr;
  if (platform::RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  platform::RegCloseKey(key);
  return true;
}

// The raw value as stored, or nothing.
std::optional<platform::RegValue> Raw(HKEY root, const wchar_t* path, const wchar_t* name) {
  HKEY key = nullptr;
  // Gives nothing both when the key cannot be opened and when the value cannot be read, so a
  // missing key and a missing value look the same.
  if (platform::RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  platform::RegValue value;
  LONG rc = platform::RegReadValue(key, name, &value);
  platform::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return value;
}

class RegistryAccessTest : public testsupport::MachineTest {};

TEST_F(RegistryAccessTest, ReadStringFollowsTheStoredBytes) {
  const std::string sz = platform::RegSzBytes(L"hello");
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::string data;
    std::wstring expected;
  } cases[] = {
      {L"plain", REG_SZ, sz, L"hello"},
      {L"no_terminator", REG_SZ, sz.substr(0, sz.size() - 2), L"<default>"},
      {L"single_nul", REG_SZ, std::string(2, '\0'), L""},
      {L"odd_size", REG_SZ, sz + std::string(1, '\0'), L"<default>"},
      {L"one_byte", REG_SZ, std::string(1, '\0'), L"<default>"},
      {L"expand", REG_EXPAND_SZ, platform::RegSzBytes(L"%TEMP%\\x"), L"%TEMP%\\x"},
      {L"embedded_nul", REG_SZ, platform::RegSzBytes(std::wstring(L"ab\0cd", 5)), L"ab"},
      {L"binary", REG_BINARY, sz, L"<default>"},
      {L"dword", REG_DWORD, Le(7, 4), L"<default>"},
      {L"unicode", REG_SZ, platform::RegSzBytes(L"C:\\Program Files\\\u00fc\u4e2d"), L"C:\\Program Files\\\u00fc\u4e2d"},
  };
  for (const auto& c : cases) Stage(HKEY_CURRENT_USER, kKey, c.name, c.type, c.data);
  for (const auto& c : cases) {
    EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kKey, c.name, L"<default>"), c.expected)
        << platform::WideToUtf8(c.name);
  }
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kKey, L"missing", L"dflt"), L"dflt");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, L"SOFTWARE\\Test\\Missing", L"plain", L"dflt"), L"dflt");
  // The values were staged only under HKEY_CURRENT_USER, so the same path under HKEY_LOCAL_MACHINE
  // finds nothing.
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kKey, L"plain", L"dflt"), L"dflt");  // another root
  // Key paths and names end at their first NUL.
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, std::wstring(L"SOFTWARE\\Test\\Values\0junk", 25),
                          std::wstring(L"plain\0x", 7), L"dflt"),
            L"hello");
}

TEST_F(RegistryAccessTest, ReadQwordOnlyFromEightByteQwords) {
  Stage(HKEY_LOCAL_MACHINE, kKey, L"q", REG_QWORD, Le(0x1122334455667788ull, 8));
  Stage(HKEY_LOCAL_MACHINE, kKey, L"d", REG_DWORD, Le(5, 4));
  // This value is 16 bytes and the next is 4; only a REG_QWORD of exactly 8 bytes is read, and
  // every other case below gives the default 2000.
  Stage(HKEY_LOCAL_MACHINE, kKey, L"long", REG_QWORD, Le(1, 8) + Le(2, 8));
  Stage(HKEY_LOCAL_MACHINE, kKey, L"short", REG_QWORD, Le(3, 4));
  Stage(HKEY_LOCAL_MACHINE, kKey, L"sz", REG_SZ, platform::RegSzBytes(L"12"));
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kKey, L"q", 9), 0x1122334455667788ull);
  for (const wchar_t* name : {L"d", L"long", L"short", L"sz", L"missing"}) {
    EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kKey, name, 2000), 2000u) << platform::WideToUtf8(name);
  }
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nothing", L"q", 42), 42u);

  EXPECT_TRUE(RegHasQword(kKey, L"q"));
  EXPECT_FALSE(RegHasQword(kKey, L"d"));
  EXPECT_FALSE(RegHasQword(kKey, L"long"));
  EXPECT_FALSE(RegHasQword(kKey, L"missing"));
  // RegHasQword looks only below HKEY_LOCAL_MACHINE.
  Stage(HKEY_CURRENT_USER, kKey, L"user_only", REG_QWORD, Le(1, 8));
  EXPECT_FALSE(RegHasQword(kKey, L"user_only"));
}

TEST_F(RegistryAccessTest, WritesRoundTripWithTheirTypes) {
  // Writing creates the missing "New" and "Deep" keys. An empty name writes the key's default
  // value.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New\\Deep", L"Path", L"D:\\Apps"));
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New\\Deep", L"Big", 0xFFFFFFFFFFFFFFFFull));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, L"SOFTWARE\\New", L"", L"default value"));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New\\Deep", L"Path", L""), L"D:\\Apps");
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New\\Deep", L"Big", 0), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, L"SOFTWARE\\New", L"", L"x"), L"default value");

  auto sz = Raw(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New\\Deep", L"Path");
  ASSERT_TRUE(sz.has_value());
  EXPECT_EQ(sz->type, REG_SZ);
  EXPECT_EQ(sz->data, platform::RegSzBytes(L"D:\\Apps"));  // 2 x (characters + 1) bytes
  auto qw = Raw(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New\\Deep", L"Big");
  ASSERT_TRUE(qw.has_value());
  EXPECT_EQ(qw->type, REG_QWORD);
  // A QWORD is stored as REG_QWORD with exactly 8 bytes, so all-ones 0xFFFFFFFFFFFFFFFF comes back
  // unchanged.
  EXPECT_EQ(qw->data.size(), 8u);

  // A text is written up to its first NUL.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kKey, L"cut", std::wstring(L"ab\0cd", 5)));
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, kKey, L"cut")->data, platform::RegSzBytes(L"ab"));
  // An empty text under a name is an empty REG_SZ (one NUL unit).
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kKey, L"empty", L""));
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, kKey, L"empty")->data, std::string(2, '\0'));
}

TEST_F(RegistryAccessTest, WriteStringWithNoNameAndNoTextOnlyCreatesTheKey) {
  ASSERT_FALSE(KeyExists(HKEY_CURRENT_USER, L"SOFTWARE\\Made"));
  // An empty name with empty text succeeds but only creates the key; no default value is written.
  EXPECT_TRUE(RegWriteString(HKEY_CURRENT_USER, L"SOFTWARE\\Made", L"", L""));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"SOFTWARE\\Made"));
  EXPECT_FALSE(Raw(HKEY_CURRENT_USER, L"SOFTWARE\\Made", L"").has_value());
  // A text without data fails with ERROR_INVALID_DATA; the key stays without a value.
  EXPECT_FALSE(RegWriteString(HKEY_CURRENT_USER, L"SOFTWARE\\Made", L"name", std::wstring_view()));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_DATA);
  EXPECT_FALSE(Raw(HKEY_CURRENT_USER, L"SOFTWARE\\Made", L"name").has_value());
}

TEST(RegistryAccessNotElevated, WritesBelowLocalMachineFail) {
  testsupport::MachineSetup desc;
  desc.elevated = false;
  testsupport::TempMachine machine(desc);
  // Without elevation both writes under HKEY_LOCAL_MACHINE fail and leave no key behind, while the
  // same QWORD write under HKEY_CURRENT_USER succeeds.
  EXPECT_FALSE(RegWriteString(HKEY_LOCAL_MACHINE, kKey, L"x", L"y"));
  EXPECT_FALSE(RegWriteQword(HKEY_LOCAL_MACHINE, kKey, L"x", 1));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kKey));
  EXPECT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kKey, L"x", 1));
}

TEST_F(RegistryAccessTest, DeleteValuesWorksBelowCurrentUserOnly) {
  // A key that does not exist counts as success, as do names missing from the key and an empty
  // list of names.
  EXPECT_TRUE(RegDeleteValues(L"SOFTWARE\\Missing\\Key", {L"a", L"b"}));

  Stage(HKEY_CURRENT_USER, kKey, L"a", REG_QWORD, Le(1, 8));
  Stage(HKEY_CURRENT_USER, kKey, L"keep", REG_QWORD, Le(1, 8));
  // The same value name is staged under both roots; only the HKEY_CURRENT_USER copy is deleted,
  // and "keep" is left in place.
  Stage(HKEY_LOCAL_MACHINE, kKey, L"a", REG_QWORD, Le(1, 8));
  EXPECT_TRUE(RegDeleteValues(kKey, {L"a", L"missing"}));
  EXPECT_FALSE(Raw(HKEY_CURRENT_USER, kKey, L"a").has_value());
  EXPECT_TRUE(Raw(HKEY_CURRENT_USER, kKey, L"keep").has_value());
  EXPECT_TRUE(Raw(HKEY_LOCAL_MACHINE, kKey, L"a").has_value());
  EXPECT_TRUE(RegDeleteValues(kKey, {}));
}

TEST_F(RegistryAccessTest, DeleteTreeRemovesNestedKeys) {
  Stage(HKEY_CURRENT_USER, L"SOFTWARE\\Tree\\A\\A1\\A11", L"v", REG_QWORD, Le(1, 8));
  Stage(HKEY_CURRENT_USER, L"SOFTWARE\\Tree\\A\\A2", L"v", REG_QWORD, Le(1, 8));
  Stage(HKEY_CURRENT_USER, L"SOFTWARE\\Tree\\B", L"v", REG_SZ, platform::RegSzBytes(L"x"));
  Stage(HKEY_CURRENT_USER, L"SOFTWARE\\Tree", L"top", REG_SZ, platform::RegSzBytes(L"x"));
  // "TreeSibling" shares the prefix "SOFTWARE\Tree" and must survive, so deletion works on whole
  // key names, not string prefixes.
  Stage(HKEY_CURRENT_USER, L"SOFTWARE\\TreeSibling", L"v", REG_SZ, platform::RegSzBytes(L"x"));
  EXPECT_TRUE(DeleteRegTree(HKEY_CURRENT_USER, L"SOFTWARE\\Tree"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"SOFTWARE\\Tree"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"SOFTWARE\\TreeSibling"));
  EXPECT_TRUE(DeleteRegTree(HKEY_CURRENT_USER, L"SOFTWARE\\Tree"));  // missing: gone already

  // A path that ends in a backslash works the same.
  Stage(HKEY_CURRENT_USER, L"SOFTWARE\\Slash\\Sub", L"v", REG_QWORD, Le(1, 8));
  EXPECT_TRUE(DeleteRegTree(HKEY_CURRENT_USER, L"SOFTWARE\\Slash\\"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"SOFTWARE\\Slash"));
}

TEST(RegistryAccessNotElevated, DeleteTreeThatCannotDeleteASubKeyFailsAndKeepsIt) {
  testsupport::TempMachine machine;
  // The key is staged while the machine is still elevated, and elevation is taken away afterwards,
  // so the delete is refused.
  Stage(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Locked\\Sub", L"v", REG_QWORD, Le(1, 8));
  machine.Update([](nlohmann::json& j) { j["elevated"] = false; });
  EXPECT_FALSE(DeleteRegTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Locked"));
  // After the failed delete both the sub key and its value 1 are still there.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Locked\\Sub"));
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Locked\\Sub", L"v", 0), 1u);
}

TEST_F(RegistryAccessTest, ImpersonationGuardDoesNothing) {
  // The guard on HKEY_CURRENT_USER reports that it is not impersonating, and writes and reads made
  // while it is alive go through as usual.
  RegImpersonationGuard guard(HKEY_CURRENT_USER);
  EXPECT_FALSE(guard.impersonating());
  EXPECT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kKey, L"under_guard", 3));
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kKey, L"under_guard", 0), 3u);
}

}  // namespace
