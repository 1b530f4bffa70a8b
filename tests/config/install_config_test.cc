/*
 * Checks InstallConfig's defaults and JSON round trip, and the conversion rule
 * InstallConfigFromJson applies to each field. It also checks config_block's ReadBlock against
 * blocks that MakeBlock writes and the tests then damage one field at a time. ReadBlock reports
 * each kind of damage as its own ReadStatus, and the tests tie each status to the field that was
 * changed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/md5.h"
#include "src/config/config_block.h"
#include "src/config/install_config.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

TEST(InstallConfigTest, DefaultsAndRoundTrip) {
  InstallConfig c;
  json j = InstallConfigToJson(c);
  EXPECT_EQ(j["channel_id"], 2000);
  EXPECT_EQ(j["pullup_type"], 1);
  EXPECT_EQ(j["client_type"], -1);
  // Unset optional fields are left out of the JSON, which gives 19 keys for a default record.
  EXPECT_FALSE(j.contains("report_info"));
  EXPECT_FALSE(j.contains("auto_authorize"));
  EXPECT_EQ(j.size(), 19u);
  InstallConfig back;
  // channel_id is set to 1 first, so the round trip shows that reading sets it back to 2000.
  back.channel_id = 1;
  InstallConfigFromJson(j, back);
  EXPECT_EQ(InstallConfigToJson(back), j);
}

TEST(InstallConfigTest, ConversionsFollowEachFieldsRule) {
  InstallConfig c;
  // Booleans are accepted for auto_start_market and ctrl_code, true giving 1 and false 0, and
  // install_mode truncates 2.9 to 2.
  InstallConfigFromJson(json{{"auto_start_market", true},
                             {"ctrl_code", false},
                             {"install_mode", 2.9},
                             {"channel_id", 2001},
                             {"app_type", -3},
                             {"carousel_image_url", {"a", "b"}},
                             {"report_info", {{"k", "v"}}},
                             {"auto_authorize", 1},
                             {"extra_info", {{"apk_channel", "x"}}}},
                        c);
  EXPECT_EQ(c.auto_start_market, 1u);
  EXPECT_EQ(c.ctrl_code, 0u);
  EXPECT_EQ(c.install_mode, 2);
  EXPECT_EQ(c.channel_id, 2001u);
  EXPECT_EQ(c.app_type, -3);
  EXPECT_EQ(c.carousel_image_url->size(), 2u);
  EXPECT_EQ((*c.report_info)["k"], "v");
  EXPECT_EQ(c.auto_authorize, 0);  // only the command line sets it
}

TEST(InstallConfigTest, WrongTypesThrow) {
  const json bad[] = {
      {{"channel_id", "2001"}}, {{"install_mode", true}},         {{"app_id", 5}},
      {{"carousel_image_url", "x"}}, {{"carousel_image_url", {1}}}, {{"version", nullptr}},
  };
  // Each case is a wrong JSON type for its key, including null for a string and an array holding a
  // number where strings are expected.
  for (const auto& b : bad) {
    InstallConfig c;
    EXPECT_THROW(InstallConfigFromJson(b, c), json::type_error) << b.dump();
  }
  try {
    InstallConfig c;
    InstallConfigFromJson(json{{"install_mode", true}}, c);
  } catch (const json::type_error& e) {
    // The text checked is nlohmann::json's own message for reading a number from a boolean.
    EXPECT_NE(std::string(e.what()).find("type must be number, but is boolean"), std::string::npos);
  }
  InstallConfig c;
  // Unlike a wrong type, a non-object input is ignored without throwing and leaves the defaults.
  InstallConfigFromJson(json::array(), c);  // not an object: nothing changes
  EXPECT_EQ(c.channel_id, 2000u);
}

class ConfigBlockTest : public testsupport::MachineTest {
 protected:
  std::wstring Program(const std::string& tail) {
    // The 1000 filler bytes sit before the tail, so ReadBlock has to locate the block from the
    // file's end.
    machine_.WriteFile(L"C:\\prog.exe", std::string(1000, 'P') + tail);
    return L"C:\\prog.exe";
  }
};

TEST_F(ConfigBlockTest, ReadsWhatMakeBlockWrites) {
  auto r = config_block::ReadBlock(Program(config_block::MakeBlock(R"({"channel_id":2001})")));
  EXPECT_EQ(r.status, config_block::ReadStatus::kOk);
  EXPECT_EQ(r.json, R"({"channel_id":2001})");
}

TEST_F(ConfigBlockTest, PaddingLowerCaseDigestAndBrokenTrailers) {
  // NUL padding is covered by the digest; the text ends at the first NUL.
  std::string padded = std::string("{\"a\":1}") + std::string(8, '\0');
  auto r = config_block::ReadBlock(Program(config_block::MakeBlock(padded)));
  EXPECT_EQ(r.status, config_block::ReadStatus::kOk);
  EXPECT_EQ(r.json, "{\"a\":1}");

  std::string block = config_block::MakeBlock("{}");
  std::string lower = block;
  // In MakeBlock("{}") the text takes the first 2 bytes, and the digest runs from 6 to 37 bytes
  // into the trailer; lowering those characters must still verify.
  for (size_t i = 2 + 6; i < 2 + 6 + 32; ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  EXPECT_EQ(config_block::ReadBlock(Program(lower)).status, config_block::ReadStatus::kOk);

  std::string wrong_md5 = block;
  wrong_md5[2 + 6] = wrong_md5[2 + 6] == 'A' ? 'B' : 'A';
  EXPECT_EQ(config_block::ReadBlock(Program(wrong_md5)).status, config_block::ReadStatus::kMd5Mismatch);

  std::string bad_magic = block;
  // Byte 2 is the trailer's first byte, because "{}" fills bytes 0 and 1.
  bad_magic[2] = 0;
  EXPECT_EQ(config_block::ReadBlock(Program(bad_magic)).status, config_block::ReadStatus::kBadMagic);

  std::string zero_len = block;
  // Bytes 4 to 7 hold the length; a zero length is reported as kBadMagic, not as a status of its
  // own.
  for (int i = 4; i < 8; ++i) zero_len[i] = 0;
  EXPECT_EQ(config_block::ReadBlock(Program(zero_len)).status, config_block::ReadStatus::kBadMagic);

  // A length far beyond the file is refused before anything is read.
  std::string huge = block;
  // Changing only the length's byte 7 to 0x7f yields kBlockFailed instead of a digest mismatch.
  huge[4 + 3] = '\x7f';
  EXPECT_EQ(config_block::ReadBlock(Program(huge)).status, config_block::ReadStatus::kBlockFailed);

  // A missing file fails at the size step, and a one-byte file is too short to hold a trailer.
  EXPECT_EQ(config_block::ReadBlock(L"C:\\missing.exe").status, config_block::ReadStatus::kSizeFailed);
  machine_.WriteFile(L"C:\\tiny.exe", "x");
  EXPECT_EQ(config_block::ReadBlock(L"C:\\tiny.exe").status, config_block::ReadStatus::kTrailerFailed);
}

}  // namespace
