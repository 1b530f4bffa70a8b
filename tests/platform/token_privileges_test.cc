// The process token's privileges as GetTokenInformation lists them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <vector>

#include "platform/handles.h"
#include "platform/token.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

using TokenPrivilegesTest = testsupport::MachineTest;

// Opens the process token with both query and adjust access; the caller closes the handle.
HANDLE OwnToken() {
  HANDLE token = nullptr;
  EXPECT_TRUE(platform::OpenProcessToken(platform::GetCurrentProcess(),
                                         platform::TOKEN_QUERY | platform::TOKEN_ADJUST_PRIVILEGES, &token));
  return token;
}

// Only LowPart is returned, so every map below is keyed by LowPart alone.
DWORD Luid(const wchar_t* name) {
  platform::LUID luid;
  EXPECT_TRUE(platform::LookupPrivilegeValueW(nullptr, name, &luid));
  return luid.LowPart;
}

// Attributes by LUID, read through a fresh token handle.
std::map<DWORD, DWORD> Listed() {
  HANDLE token = OwnToken();
  // Two-call pattern: a null buffer of size zero fails with ERROR_INSUFFICIENT_BUFFER and reports
  // the size needed.
  DWORD needed = 0;
  EXPECT_FALSE(platform::GetTokenInformation(token, platform::TokenPrivileges, nullptr, 0, &needed));
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> buffer(needed);
  EXPECT_TRUE(platform::GetTokenInformation(token, platform::TokenPrivileges, buffer.data(), needed, &needed));
  platform::CloseHandle(token);
  DWORD count = 0;
  // The byte buffer is copied out with memcpy rather than cast, reading the count first.
  std::memcpy(&count, buffer.data(), sizeof(count));
  // The size must be exactly the header up to Privileges plus one entry per privilege, so with two
  // privileges it is that offset plus twice the entry size.
  EXPECT_EQ(needed, offsetof(platform::TOKEN_PRIVILEGES, Privileges) + count * sizeof(platform::LUID_AND_ATTRIBUTES));
  std::map<DWORD, DWORD> out;
  for (DWORD k = 0; k < count; ++k) {
    platform::LUID_AND_ATTRIBUTES entry;
    std::memcpy(&entry,
                buffer.data() + offsetof(platform::TOKEN_PRIVILEGES, Privileges) +
                    k * sizeof(platform::LUID_AND_ATTRIBUTES),
                sizeof(entry));
    out[entry.Luid.LowPart] = entry.Attributes;
  }
  return out;
}

// Returns whether the privilege was really assigned. AdjustTokenPrivileges can succeed and still
// set ERROR_NOT_ALL_ASSIGNED, so the last error is read right after it, before CloseHandle runs.
bool Set(const wchar_t* name, bool enable) {
  platform::TOKEN_PRIVILEGES wanted;
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Luid.LowPart = Luid(name);
  // An attribute of zero disables the privilege.
  wanted.Privileges[0].Attributes = enable ? platform::SE_PRIVILEGE_ENABLED : 0;
  HANDLE token = OwnToken();
  EXPECT_TRUE(platform::AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(wanted), nullptr, nullptr));
  const bool assigned = platform::GetLastError() == ERROR_SUCCESS;
  platform::CloseHandle(token);
  return assigned;
}

// Listed and Set each open a new handle, so these checks pass only if adjustments belong to the
// process token and not to one handle.
TEST_F(TokenPrivilegesTest, AdjustmentsShowInEveryHandleOfTheProcessToken) {
  const DWORD debug = Luid(L"SeDebugPrivilege");
  const DWORD notify = Luid(L"SeChangeNotifyPrivilege");
  auto listed = Listed();
  ASSERT_TRUE(listed.count(debug));
  EXPECT_EQ(listed[debug], 0u);
  EXPECT_EQ(listed[notify], platform::SE_PRIVILEGE_ENABLED | platform::SE_PRIVILEGE_ENABLED_BY_DEFAULT);

  EXPECT_TRUE(Set(L"SeDebugPrivilege", true));
  EXPECT_EQ(Listed()[debug], platform::SE_PRIVILEGE_ENABLED);
  EXPECT_TRUE(Set(L"SeDebugPrivilege", false));
  EXPECT_EQ(Listed()[debug], 0u);
  EXPECT_TRUE(Set(L"SeChangeNotifyPrivilege", false));
  // Disabling a privilege clears only the enabled bit; enabled-by-default stays set.
  EXPECT_EQ(Listed()[notify], platform::SE_PRIVILEGE_ENABLED_BY_DEFAULT);

  // Disabling all of them at once.
  EXPECT_TRUE(Set(L"SeDebugPrivilege", true));
  HANDLE token = OwnToken();
  // TRUE disables every privilege, so no new state or size is passed.
  EXPECT_TRUE(platform::AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
  platform::CloseHandle(token);
  for (const auto& [luid, attributes] : Listed()) EXPECT_EQ(attributes & platform::SE_PRIVILEGE_ENABLED, 0u) << luid;
}

TEST_F(TokenPrivilegesTest, ATokenThatIsNotElevatedHoldsOnlyTheUsersPrivileges) {
  // Once the machine is marked not elevated, the token lists exactly two privileges. Debug is
  // absent and cannot be enabled, while shutdown can.
  machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });
  const auto listed = Listed();
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed.count(Luid(L"SeDebugPrivilege")));
  EXPECT_FALSE(Set(L"SeDebugPrivilege", true));  // ERROR_NOT_ALL_ASSIGNED
  EXPECT_FALSE(Listed().count(Luid(L"SeDebugPrivilege")));
  EXPECT_TRUE(Set(L"SeShutdownPrivilege", true));
  EXPECT_EQ(Listed().at(Luid(L"SeShutdownPrivilege")), platform::SE_PRIVILEGE_ENABLED);
}

}  // namespace
