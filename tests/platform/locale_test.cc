/*
 * Stages a zh-CN user locale and checks GetLocaleInfoW against it: the language and the country
 * each come back as two letters, and the returned count of 3 includes the terminating null, as
 * Windows counts it, also when only the size is asked for with a null buffer.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/locale.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

TEST(LocaleTest, GetLocaleInfoFromTheMachine) {
  testsupport::MachineSetup desc;
  desc.extra["windows"]["locale"] = "zh-CN";
  testsupport::TempMachine machine(desc);
  wchar_t buffer[16] = {};
  EXPECT_EQ(platform::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, buffer, 16), 3);
  EXPECT_EQ(std::wstring(buffer), L"zh");
  EXPECT_EQ(platform::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO3166CTRYNAME, buffer, 16), 3);
  EXPECT_EQ(std::wstring(buffer), L"CN");
  EXPECT_EQ(platform::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO3166CTRYNAME, nullptr, 0), 3);
  // A two-character buffer cannot hold CN plus its null, so the call returns 0. An unknown type
  // number fails with ERROR_INVALID_FLAGS, and a locale of only a language ("fr") has no country
  // to answer.
  EXPECT_EQ(platform::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO3166CTRYNAME, buffer, 2), 0);
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(platform::GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x1234, buffer, 16), 0);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_FLAGS);
  machine.Update([](nlohmann::json& j) { j["windows"]["locale"] = "fr"; });
  EXPECT_EQ(platform::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO3166CTRYNAME, buffer, 16), 0);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
