/*
 * Runs GConfig's InitInstallConfig, Init and ParseCmd against a temporary machine whose program
 * file ends in a configuration block, then checks install_config, install_json, install_json_copy
 * and the flags. The fixture points program_path at kProgram, and each test writes 4096 filler
 * bytes followed by a block or an arbitrary tail. The tests pin down the precedence order:
 * defaults, then the block, then --from-source, then command-line options. They also cover the
 * fallbacks when a block is broken or a number does not fit, and a saved continue-install task
 * that takes the block's place.
 */
#include <gtest/gtest.h>

#include "base/md5.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "src/config/config_block.h"
#include "src/config/global_config.h"
#include "src/install/continue_install_task.h"
#include "src/install/pipeline_sources.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using json = nlohmann::json;

constexpr wchar_t kProgram[] = L"C:\\Users\\User\\Downloads\\VeltrisInstaller.exe";
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Morvane\\Veltris";

// A machine whose program file is kProgram, so that the configuration is
// read from the block at its end.
class InstallConfigReaderTest : public ::testing::Test {
 protected:
  // The program_path written here must name the same file as kProgram, which WriteProgram writes
  // and the reader takes the block from.
  InstallConfigReaderTest() {
    machine_.Update([](json& j) { j["program_path"] = "C:\\Users\\User\\Downloads\\VeltrisInstaller.exe"; });
    MultiInst::Instance().Init(L"Veltris");
    ConnectPipelineSources();
  }
  // The 4096 filler bytes put unrelated content before the tail, so the block has to be found from
  // the file's end.
  void WriteProgram(const std::string& tail) { machine_.WriteFile(kProgram, std::string(4096, 'P') + tail); }
  void WriteBlock(const json& block) { WriteProgram(config_block::MakeBlock(block.dump())); }

  testsupport::TempMachine machine_;
};

TEST_F(InstallConfigReaderTest, ValidBlockFillsTheConfiguration) {
  WriteBlock({{"channel_id", 2001},
              {"install_mode", 2},
              {"ctrl_code", 6},
              {"carousel_image_url", {"https://a/1.png", "https://a/2.png"}},
              {"extra_info", {{"apk_channel", "x"}}}});
  GConfig config({L"x"});
  EXPECT_TRUE(config.InitInstallConfig());
  EXPECT_EQ(config.install_config.channel_id, 2001u);
  EXPECT_EQ(config.install_config.install_mode, 2);
  // pullup_type is not in the block, so it keeps its default of 1 while the block's keys replace
  // the other defaults.
  EXPECT_EQ(config.install_config.pullup_type, 1);
  // The block's ctrl_code shows up on GConfig as ctrl_flags.
  EXPECT_EQ(config.ctrl_flags, 6u);
  ASSERT_EQ(config.carousel_images.size(), 2u);
  EXPECT_EQ(config.carousel_images[1].url, "https://a/2.png");
  // Carousel entries take only their URLs from the block and start unloaded.
  EXPECT_FALSE(config.carousel_images[1].loaded);
  // Keys the record does not hold stay in the text.
  EXPECT_EQ(json::parse(config.install_json)["extra_info"]["apk_channel"], "x");
  // With no from-source text and no pseudo-protocol link, the copy equals the stored text.
  EXPECT_EQ(config.install_json, config.install_json_copy);
  EXPECT_FALSE(config.app_from_caller);
}

TEST_F(InstallConfigReaderTest, BrokenBlocksLeaveTheDefaults) {
  const std::string good = config_block::MakeBlock(R"({"channel_id":2001})");
  std::string wrong_magic = good;
  wrong_magic[wrong_magic.size() - 40] = 'X';
  std::string wrong_md5 = good;
  // Choosing between '0' and '1' guarantees the digest byte really changes, whatever digit was
  // there.
  wrong_md5[wrong_md5.size() - 30] = wrong_md5[wrong_md5.size() - 30] == '0' ? '1' : '0';
  std::string beyond = good;
  beyond[beyond.size() - 35] = '\x7f';  // a length far beyond the file
  // Dropping the block's first 10 bytes keeps its trailer but no longer gives it the text it was
  // made for.
  const std::string truncated = good.substr(10);
  struct Case {
    std::string tail;
    const char* what;
  };
  const Case cases[] = {
      {"", "no block"},
      {wrong_magic, "wrong magic"},
      {wrong_md5, "wrong MD5"},
      {beyond, "length beyond the file"},
      {truncated, "truncated block"},
      {config_block::MakeBlock(R"({"channel_id":"2001","install_mode":2})"), "wrong type"},
  };
  for (const auto& c : cases) {
    WriteProgram(c.tail);
    GConfig config({L"x"});
    config.InitInstallConfig();
    // Each broken case leaves the defaults 2000, 0 and 1 in place.
    EXPECT_EQ(config.install_config.channel_id, 2000u) << c.what;
    EXPECT_EQ(config.install_config.install_mode, 0) << c.what;
    EXPECT_EQ(config.install_config.auto_start_market, 1u) << c.what;
  }
  // A conversion failure keeps the text as read; no block at all gives "null".
  WriteProgram(config_block::MakeBlock(R"({"channel_id":"2001"})"));
  GConfig typed({L"x"});
  typed.InitInstallConfig();
  // After a conversion failure, install_json still holds the block's text exactly as read, even
  // though none of its fields were applied.
  EXPECT_EQ(typed.install_json, R"({"channel_id":"2001"})");
  WriteProgram("");
  GConfig none({L"x"});
  none.InitInstallConfig();
  // With no block, install_json is the dump of a null JSON value.
  EXPECT_EQ(none.install_json, "null");
}

TEST_F(InstallConfigReaderTest, PaddedBlockAndLowerCaseDigest) {
  const std::string text = R"({"channel_id":2003})";
  // The 13 NUL bytes after the text are part of the block, so the digest covers them.
  std::string block = text + std::string(13, '\0');
  // The trailer is cut from MakeBlock's output, and its 32-character digest at offset 6 is
  // replaced by the lower-case hex of the padded block. The reader must therefore accept a
  // lower-case digest and end the text at the first NUL.
  std::string trailer = config_block::MakeBlock(block).substr(block.size());
  std::string digest = Md5Hex(block);
  for (auto& ch : digest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  trailer.replace(6, 32, digest);
  WriteProgram(block + trailer);
  GConfig config({L"x"});
  config.InitInstallConfig();
  EXPECT_EQ(config.install_config.channel_id, 2003u);
}

TEST_F(InstallConfigReaderTest, PseudoProtocolLinkLeavesTheStoredTextOnce) {
  const std::string link = "veltris://app/x?rid=9";
  WriteBlock({{"client_pseudo_protocol", link}, {"display_name", link}});
  GConfig config({L"x"});
  config.InitInstallConfig();
  EXPECT_EQ(config.install_config.client_pseudo_protocol, link);
  // The first occurrence (under "client_pseudo_protocol") is gone, the second stays.
  EXPECT_EQ(config.install_json.find(link), config.install_json.rfind(link));
  EXPECT_NE(config.install_json.find(link), std::string::npos);
  EXPECT_EQ(config.install_json, config.install_json_copy);
  // The record and its JSON form still hold the link; only the stored text loses that occurrence.
  EXPECT_EQ(InstallConfigToJson(config.install_config)["client_pseudo_protocol"], link);
}

TEST_F(InstallConfigReaderTest, PrecedenceDefaultsBlockFromSourceOptions) {
  WriteBlock({{"channel_id", 2001},
              {"app_id", "com.block"},
              {"pullup_type", 3},
              {"report_info", {{"k1", 1}}},
              {"build_id", 5}});
  // The first argument stands for the program; --from-source takes its JSON as the next argument
  // here, --app-id uses '=', and --mode takes a separate value.
  GConfig config({L"x", L"--from-source", LR"({"app_id":"com.source","report_info":{"k2":2},"pullup_type":4})",
                  L"--app-id=com.option", L"--mode", L"2"});
  config.InitInstallConfig();
  // ParseCmd runs after InitInstallConfig; its options then win over the block and from-source
  // values in install_config but leave install_json unchanged.
  config.ParseCmd();
  const json merged = json::parse(config.install_json);
  // report_info objects are merged key by key rather than replaced, so k1 from the block and k2
  // from the source both remain.
  EXPECT_EQ(merged["report_info"], (json{{"k1", 1}, {"k2", 2}}));
  EXPECT_EQ(merged["app_id"], "com.source");     // options do not change the text
  EXPECT_EQ(config.install_config.app_id, "com.option");
  EXPECT_EQ(config.install_config.pullup_type, 4);  // from-source over the block
  EXPECT_EQ(config.install_config.install_mode, 2);
  EXPECT_EQ(config.install_config.build_id, 5u);    // the block over the defaults
  EXPECT_EQ(config.install_config.channel_id, 2001u);
  // Here app_from_caller is true, whereas a block alone leaves it false.
  EXPECT_TRUE(config.app_from_caller);
}

TEST_F(InstallConfigReaderTest, FromSourceThatIsNotAnObjectKeepsTheBlock) {
  WriteBlock({{"channel_id", 2001}, {"report_info", {{"k1", 1}}}});
  // The three sources are an array, text that does not parse, and an object whose report_info is a
  // string; none of them changes channel_id or sets app_from_caller.
  for (const wchar_t* source : {L"[1,2]", L"{broken", LR"({"report_info":"text"})"}) {
    GConfig config({L"x", std::wstring(L"--from-source=") + source});
    config.InitInstallConfig();
    EXPECT_EQ(config.install_config.channel_id, 2001u);
    EXPECT_FALSE(config.app_from_caller);
    if (std::wstring(source) == LR"({"report_info":"text"})") {
      EXPECT_EQ(json::parse(config.install_json)["report_info"], "text");  // a string replaces the object
    } else {
      EXPECT_EQ(json::parse(config.install_json)["report_info"], (json{{"k1", 1}}));
    }
  }
}

TEST_F(InstallConfigReaderTest, ASavedTaskTakesThePlaceOfTheBlock) {
  WriteBlock({{"channel_id", 2001}});
  ContinueInstallTask task;
  task.count = 2;
  // installer_param holds the JSON text that replaces the block, and count is carried into
  // continue_task_count.
  task.installer_param = R"({"app_id":"com.saved","channel_id":2009})";
  SaveContinueInstallTaskInfo(task);
  // This writes the logon entry that loading the task is expected to remove.
  ASSERT_TRUE(SetInstallerAutoStart());
  GConfig config({L"x", L"--auto-continue-install=1"});
  // --auto-continue-install=1 makes InitInstallConfig read the saved task instead of the block, so
  // channel_id 2009 wins over the block's 2001.
  EXPECT_TRUE(config.InitInstallConfig());
  EXPECT_EQ(config.install_config.channel_id, 2009u);
  EXPECT_EQ(config.continue_task_count, 2);
  EXPECT_TRUE(config.app_from_caller);
  // Loading the task removes it and its logon entry.
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                          L"VeltrisInstaller", L"none"),
            L"none");
}

TEST_F(InstallConfigReaderTest, AContinueRequestWithoutAUsableTaskFails) {
  WriteBlock({{"channel_id", 2001}});
  {
    GConfig config({L"x", L"--auto-continue-install=1"});
    // Without a saved task, the continue request fails and the block is not used as a fallback.
    // channel_id stays 2000 and install_json stays empty, unlike the "null" of a missing block.
    EXPECT_FALSE(config.InitInstallConfig());
    EXPECT_EQ(config.install_config.channel_id, 2000u);
    EXPECT_EQ(config.install_json, "");
  }
  // A task file with "{}" as installer_param is found, yet InitInstallConfig still fails and
  // applies nothing, not even ctrl_flags.
  machine_.WriteFile(L"C:\\VeltrisData\\continue_install_task\\task.json",
                     R"({"count":3,"display_name":"","installer_param":"{}","timestamp":0})");
  GConfig config({L"x", L"--auto-continue-install=1"});
  EXPECT_FALSE(config.InitInstallConfig());
  EXPECT_EQ(config.install_config.channel_id, 2000u);
  EXPECT_EQ(config.ctrl_flags, 0u);
}

TEST_F(InstallConfigReaderTest, InitWritesChannelAndSourceWhenNotInstalled) {
  testsupport::GatewayPeer gateway(machine_);
  // 4294967297 is 2^32 + 1: the ChannelId written equals its low 32 bits, 1, while InstallSource
  // keeps the block's text with the full number.
  WriteBlock({{"channel_id", 4294967297ULL}, {"version", "9.9.9.9"}});
  GConfig config({L"x"});
  ASSERT_TRUE(config.Init());
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 1u);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L""),
            LR"({"channel_id":4294967297,"version":"9.9.9.9"})");
}

TEST_F(InstallConfigReaderTest, OverrideVersionFromTheRegistry) {
  testsupport::GatewayPeer gateway(machine_);
  WriteBlock({{"version", "9.9.9.9"}});
  // After Init, an override_install_version under HKCU wins over the block's version.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kProductKey, L"override_install_version", L"3.1.0.5"));
  GConfig config({L"x"});
  config.Init();
  EXPECT_EQ(config.install_config.version, "3.1.0.5");
}

}  // namespace

namespace {

TEST(InstallConfigNumbersTest, NumbersThatDoNotFitTheirFieldFailTheConversion) {
  // Each value lies outside its field's range, whether it is integral or floating, negative or too
  // large, and each one makes the conversion throw.
  const json bad[] = {
      {{"channel_id", -1}},
      {{"channel_id", 1e20}},
      {{"install_mode", 2147483648LL}},
      {{"install_mode", -2147483649LL}},
      {{"client_type", -1e10}},
      {{"auto_start_market", 4294967296LL}},
      {{"ctrl_code", -1}},
      {{"build_id", -0.5e3}},
  };
  for (const auto& b : bad) {
    InstallConfig c;
    EXPECT_THROW(InstallConfigFromJson(b, c), json::exception) << b.dump();
  }
  InstallConfig c;
  // The limits themselves fit, and fractional numbers are truncated toward zero: 2.9 becomes 2 and
  // -2.9 becomes -2.
  InstallConfigFromJson({{"install_mode", -2147483648LL},
                         {"channel_id", 18446744073709551615ULL},
                         {"pullup_type", 2.9},
                         {"app_type", -2.9},
                         {"ctrl_code", 4294967295LL}},
                        c);
  EXPECT_EQ(c.install_mode, -2147483648LL);
  EXPECT_EQ(c.channel_id, 18446744073709551615ULL);
  EXPECT_EQ(c.pullup_type, 2);
  EXPECT_EQ(c.app_type, -2);
  EXPECT_EQ(c.ctrl_code, 4294967295u);
}

}  // namespace

TEST_F(InstallConfigReaderTest, AHugeNumberInTheBlockKeepsTheDefaults) {
  // 1e12 does not fit install_mode, so the whole conversion fails and even the valid channel_id
  // 2001 is not applied.
  WriteBlock({{"channel_id", 2001}, {"install_mode", 1e12}});
  GConfig config({L"x"});
  config.InitInstallConfig();
  EXPECT_EQ(config.install_config.channel_id, 2000u);
  EXPECT_EQ(config.install_config.install_mode, 0);
}
