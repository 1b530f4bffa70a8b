// The linked token of a split logon, and a logon with none ("linked_token":
// false: UAC off, the built-in Administrator, SYSTEM).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/token.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

DWORD ElevationType(HANDLE token) {
  DWORD type = 0;
  DWORD size = 0;
  EXPECT_TRUE(platform::GetTokenInformation(token, platform::TokenElevationType, &type, sizeof(type), &size));
  return type;
}

bool Elevated(HANDLE token) {
  platform::TOKEN_ELEVATION elevation;
  DWORD size = 0;
  EXPECT_TRUE(platform::GetTokenInformation(token, platform::TokenElevation, &elevation, sizeof(elevation), &size));
  return elevation.TokenIsElevated != 0;
}

struct LogonCase {
  const char* name;
  bool elevated;
  bool linked_token;
  DWORD elevation_type;  // 1 default, 2 full, 3 limited
  bool has_linked;
};

void PrintTo(const LogonCase& c, std::ostream* os) { *os << c.name; }

class LinkedTokenTest : public ::testing::TestWithParam<LogonCase> {};

TEST_P(LinkedTokenTest, OnlyTheElevatedTokenOfASplitLogonLinksThePersons) {
  const LogonCase& c = GetParam();
  testsupport::MachineSetup setup;
  setup.elevated = c.elevated;
  setup.extra["linked_token"] = c.linked_token;
  testsupport::TempMachine machine(setup);

  HANDLE own = nullptr;
  ASSERT_TRUE(platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_QUERY, &own));
  EXPECT_EQ(Elevated(own), c.elevated);
  EXPECT_EQ(ElevationType(own), c.elevation_type);
  // A process with no linked token is still as elevated as the machine says.
  EXPECT_EQ(platform::IsProcessElevated(), c.elevated);

  platform::TOKEN_LINKED_TOKEN linked;
  DWORD size = 0;
  const BOOL got = platform::GetTokenInformation(own, platform::TokenLinkedToken, &linked, sizeof(linked), &size);
  ASSERT_EQ(got != FALSE, c.has_linked);
  if (c.has_linked) {
    EXPECT_FALSE(Elevated(linked.LinkedToken));
    EXPECT_EQ(ElevationType(linked.LinkedToken), 3u);
    // The person's token can be taken on, and the thread then acts not elevated.
    ASSERT_TRUE(platform::ImpersonateLoggedOnUser(linked.LinkedToken));
    EXPECT_FALSE(platform::IsCallerElevated());
    platform::RevertToSelf();
    platform::CloseHandle(linked.LinkedToken);
  } else {
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_SUCH_LOGON_SESSION);
  }
  EXPECT_EQ(platform::IsCallerElevated(), c.elevated);

  // A restricted copy stays of the same logon: no linked token appears.
  HANDLE restricted = nullptr;
  ASSERT_TRUE(platform::CreateRestrictedToken(own, platform::LUA_TOKEN, 0, nullptr, 0, nullptr, 0, nullptr,
                                              &restricted));
  EXPECT_FALSE(Elevated(restricted));
  EXPECT_EQ(ElevationType(restricted), c.linked_token ? 3u : 1u);
  EXPECT_FALSE(platform::GetTokenInformation(restricted, platform::TokenLinkedToken, &linked, sizeof(linked), &size));
  platform::CloseHandle(restricted);
  platform::CloseHandle(own);
}

INSTANTIATE_TEST_SUITE_P(Logons, LinkedTokenTest,
                         ::testing::Values(LogonCase{"ElevatedSplit", true, true, 2, true},
                                           LogonCase{"PersonSplit", false, true, 3, false},
                                           LogonCase{"AdministratorNoLinked", true, false, 1, false},
                                           LogonCase{"UserNoLinked", false, false, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
