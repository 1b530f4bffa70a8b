#include "platform/crt_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The run-time's environment takes names without regard to case, as on
// Windows: a removal takes every spelling libraries may read.
TEST(CrtEnvironmentTest, RemovalTakesEverySpellingAndSettingKeepsTheName) {
  ::setenv("https_proxy", "http://lower", 1);
  ::setenv("HTTPS_PROXY", "http://upper", 1);
  ::setenv("Https_Proxy", "http://mixed", 1);
  ::setenv("https_proxy_other", "kept", 1);
  EXPECT_EQ(platform::_putenv("https_proxy="), 0);
  EXPECT_EQ(std::getenv("https_proxy"), nullptr);
  EXPECT_EQ(std::getenv("HTTPS_PROXY"), nullptr);
  EXPECT_EQ(std::getenv("Https_Proxy"), nullptr);
  ASSERT_NE(std::getenv("https_proxy_other"), nullptr);

  ::setenv("VELTRIS_TEST_NAME", "old", 1);
  EXPECT_EQ(platform::_putenv("Veltris_Test_Name=new"), 0);
  EXPECT_EQ(std::getenv("VELTRIS_TEST_NAME"), nullptr);
  ASSERT_NE(std::getenv("Veltris_Test_Name"), nullptr);
  EXPECT_STREQ(std::getenv("Veltris_Test_Name"), "new");

  EXPECT_EQ(platform::_putenv("no equals sign"), -1);
  EXPECT_EQ(platform::_putenv("=value"), -1);
  EXPECT_EQ(platform::_putenv(nullptr), -1);
  EXPECT_EQ(platform::_putenv("never_set="), 0);  // removing nothing is no error
}

}  // namespace
