#include <gtest/gtest.h>

#include "common/env_info.h"

namespace {

TEST(EnvInfoTest, NewRecordWritesAllKeysWithTheirTypes) {
  EnvInfo e;
  auto j = EnvInfoToJson(e);
  ASSERT_EQ(j.size(), 30u);
  EXPECT_EQ(j["client_type"], -1);
  EXPECT_EQ(j["vt_state"], -2);
  EXPECT_EQ(j["hyperv_state"], -2);
  EXPECT_EQ(j["is_support_hyperv"], 1);
  EXPECT_EQ(j["guid"], "");
  EXPECT_TRUE(j["max_disk_size"].is_number_unsigned());
  e.max_disk_size = 18446744073709551615ull;
  e.zqx_open_time = 1700000000123ull;
  e.media_channel = "2000";
  e.cpu_model = "Intel\xc2\xae Core";
  j = EnvInfoToJson(e);
  EXPECT_EQ(j["max_disk_size"].get<std::uint64_t>(), 18446744073709551615ull);
  // Dumped compactly with sorted keys, non-ASCII text as UTF-8.
  std::string text = j.dump();
  EXPECT_EQ(text.rfind("{\"architecture\":\"\",\"architecture_machine\":\"\",\"brix_version\":\"\",\"client_type\":-1,", 0),
            0u);
  EXPECT_NE(text.find("\"cpu_model\":\"Intel\xc2\xae Core\""), std::string::npos);
  EXPECT_NE(text.find("\"max_disk_size\":18446744073709551615"), std::string::npos);
}

}  // namespace
