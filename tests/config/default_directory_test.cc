#include <gtest/gtest.h>

#include "common/env/multi_inst.h"
#include "src/config/config_sources.h"
#include "src/config/global_config.h"
#include "src/install/pipeline_sources.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::DriveSetup;
using testsupport::MachineSetup;
using testsupport::TempMachine;

constexpr std::uint64_t kGiB = 1ULL << 30;

TEST(DiskSpaceRequiredTest, RepliesOfTheAppInfoService) {
  struct Case {
    std::string reply;
    std::uint64_t expected;
  };
  const std::uint64_t def = GConfig::kDefaultDiskSpaceRequired;
  const Case cases[] = {
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":10737418240}"}]})", 10 * kGiB},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":1.9}"}]})", 1},
      {R"({"apps":{"x":{"ext_info":"{\"disk_space_required\":5}"}}})", 5},
      {R"({"apps":[{"ext_info":{"disk_space_required":5}}]})", def},
      {R"({"apps":[]})", def},
      {R"({"apps":null})", def},
      {R"({"other":1})", def},
      {R"({"apps":[{"ext_info":"not json"}]})", def},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":-1e300}"}]})", def},
      {R"({"apps":[{"ext_info":"{}"}]})", def},
      {"", def},
      {"[1]", def},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDiskSpaceRequired(c.reply), c.expected) << c.reply;
}

DriveInfo Drive(const wchar_t* root, std::uint64_t free_gib, bool ssd, bool usb, std::uint64_t need_gib = 20) {
  DriveInfo d;
  d.root = root;
  d.total_bytes = 1000 * kGiB;
  d.free_bytes = free_gib * kGiB;
  d.is_ssd = ssd;
  d.is_usb = usb;
  d.has_enough_space = free_gib >= need_gib;
  return d;
}

TEST(DiskOrderTest, EnoughSpaceThenSsdThenNotUsbThenMoreFree) {
  struct Case {
    std::vector<DriveInfo> drives;
    std::wstring first;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{Drive(L"C:/", 100, false, false), Drive(L"D:/", 30, true, false)}, L"D:/", "SSD with enough space"},
      {{Drive(L"C:/", 10, true, false), Drive(L"D:/", 500, false, false)}, L"D:/", "enough space outranks SSD"},
      {{Drive(L"E:/", 900, true, true), Drive(L"D:/", 40, true, false)}, L"D:/", "USB sorts after"},
      {{Drive(L"C:/", 40, true, false), Drive(L"D:/", 60, true, false)}, L"D:/", "more free space"},
  };
  for (auto c : cases) {
    SortDiskInfoList(c.drives);
    EXPECT_EQ(c.drives.front().root, c.first) << c.why;
  }
}

TEST(DiskOrderTest, FormatOfTheLogLine) {
  DriveInfo d = Drive(L"D:/", 30, true, false);
  d.is_system = false;
  EXPECT_EQ(FormatDiskInfoList({}), "");
  EXPECT_EQ(FormatDiskInfoList({d, Drive(L"C:/", 1, false, true)}),
            "[Root:D:/][Total:1073741824000][Free:32212254720][System:N][SSD:Y][USB:N][Enough:Y] | "
            "[Root:C:/][Total:1073741824000][Free:1073741824][System:N][SSD:N][USB:Y][Enough:N]");
}

DriveSetup Staged(char letter, bool ssd, const char* bus, std::uint64_t free_gib, const char* type = "fixed") {
  DriveSetup d;
  d.letter = letter;
  d.ssd = ssd;
  d.bus = bus;
  d.type = type;
  d.total_bytes = 1000 * kGiB;
  d.free_bytes = free_gib * kGiB;
  return d;
}

TEST(DefaultDirectoryTest, FoldersLieOnTheBestStagedDrive) {
  MachineSetup desc;
  desc.drives = {Staged('C', false, "sata", 100), Staged('D', true, "nvme", 30), Staged('E', true, "usb", 900),
                 Staged('F', true, "sata", 900, "removable")};
  TempMachine machine(desc);
  if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
  ConnectPipelineSources();
  testsupport::GatewayPeer gateway(machine);
  gateway.Reply("/pc_zqx_client/pczqx_get_app_detail",
                R"({"code":0,"data":{"apps":[{"ext_info":"{\"disk_space_required\":10737418240}"}]}})");
  GConfig config({L"x", L"--app-id=com.option"});
  config.install_config.app_id = "com.block";
  config.InitDefaultDirectory();
  EXPECT_EQ(config.disk_space_required, 10 * kGiB);
  // One request, or two when the first one (2 s at most) ran out on a loaded
  // machine and the WinHTTP fallback asked again: both for the block's app.
  const auto requests = gateway.Requests();
  ASSERT_GE(requests.size(), 1u);
  ASSERT_LE(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_NE(r.dump().find("com.block"), std::string::npos) << "the app id before the options apply";
  }
  ASSERT_EQ(config.disks.size(), 3u);  // the removable drive is not listed
  EXPECT_EQ(config.disks[0].root, L"D:/");
  EXPECT_EQ(config.disks[1].root, L"E:/");
  EXPECT_EQ(config.disks[2].root, L"C:/");
  EXPECT_EQ(config.default_disk_root, L"D:/");
  EXPECT_EQ(config.install_dir(), L"D:\\Program Files\\Morvane\\Veltris");
  EXPECT_EQ(config.data_dir(), L"D:\\Program Files\\Morvane\\VeltrisData");
  EXPECT_EQ(config.download_dir(), L"D:\\Program Files\\Morvane\\VeltrisData\\Component");

  // A refresh rebuilds the list but leaves the folders.
  machine.Update([](nlohmann::json& j) { j["drives"][1]["free_bytes"] = 1 * kGiB; });
  config.UpdateDiskInfoList();
  EXPECT_EQ(config.install_dir(), L"D:\\Program Files\\Morvane\\Veltris");
  EXPECT_EQ(config.disks[0].root, L"E:/");
  EXPECT_EQ(gateway.Requests().size(), 1u) << "a cached reply is not asked for again";
  EXPECT_EQ(config.disk_space_required, 10 * kGiB);
}

// A drive that refuses writes cannot hold the install: the default folders
// lie on the best drive that takes them, however well a read-only one sorts.
TEST(DefaultDirectoryTest, AReadOnlyDriveIsNeverTheDefault) {
  struct Case {
    bool c_read_only;
    std::wstring root;  // the default drive's root; empty: none chosen, drive C as with no list
  };
  const Case cases[] = {{false, L"C:/"}, {true, L""}};
  for (const Case& c : cases) {
    MachineSetup desc;
    DriveSetup d = Staged('D', true, "nvme", 900);
    d.read_only = true;
    DriveSetup system = Staged('C', false, "sata", 30);
    system.read_only = c.c_read_only;
    desc.drives = {system, d};
    TempMachine machine(desc);
    if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
    SetConfigSources({});
    GConfig config({L"x"});
    config.InitDefaultDirectory();
    ASSERT_EQ(config.disks.size(), 2u);
    EXPECT_EQ(config.disks[0].root, L"D:/") << "the list itself keeps its order";
    EXPECT_EQ(config.default_disk_root, c.root);
    EXPECT_EQ(config.install_dir(), L"C:\\Program Files\\Morvane\\Veltris");
    EXPECT_FALSE(std::filesystem::exists(machine.Host(L"C:\\veltris_temp.txt"))) << "the test file does not stay";
  }
  ConnectPipelineSources();
}

// What the install registers on the default drive lies below its "Program
// Files": a drive whose "Program Files" users could rename (another
// program's, with the rights a second drive's root hands down; one a user
// made) is passed over, and the next best drive is the default. One that is
// missing (the installer makes it) or that only administrators can change
// is taken; so is the best drive when the next one fails too.
TEST(DefaultDirectoryTest, ADriveWhoseProgramFilesUsersCouldRenameIsPassedOver) {
  enum class Stand { kMissing, kUsersCanRename, kUsersOwn, kAdministratorsOnly };
  struct Case {
    const char* what;
    Stand d;
    std::wstring root;
  };
  const Case cases[] = {
      {"missing", Stand::kMissing, L"D:/"},
      {"administrators' only", Stand::kAdministratorsOnly, L"D:/"},
      {"another program's, users can rename it", Stand::kUsersCanRename, L"C:/"},
      {"a user's", Stand::kUsersOwn, L"C:/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachineSetup desc;
    desc.drives = {Staged('C', false, "sata", 100), Staged('D', true, "nvme", 900)};
    if (c.d == Stand::kAdministratorsOnly) {
      desc.extra["admin_only_folders"] = {"D:\\Program Files"};
    } else if (c.d == Stand::kUsersOwn) {
      desc.extra["owners"] = {{"D:\\Program Files", "User"}};
    }
    TempMachine machine(desc);
    if (c.d != Stand::kMissing) std::filesystem::create_directories(machine.Host(L"D:\\Program Files"));
    if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
    SetConfigSources({});
    GConfig config({L"x"});
    config.InitDefaultDirectory();
    ASSERT_EQ(config.disks.size(), 2u);
    EXPECT_EQ(config.disks[0].root, L"D:/");
    EXPECT_EQ(config.default_disk_root, c.root);
    EXPECT_EQ(config.install_dir(), std::wstring(1, c.root[0]) + L":\\Program Files\\Morvane\\Veltris");
  }
  ConnectPipelineSources();
}

TEST(DefaultDirectoryTest, NoReplyGivesTwentyGibAndAsksAgainLater) {
  TempMachine machine;
  if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
  ConnectPipelineSources();
  testsupport::GatewayPeer gateway(machine);
  gateway.Reply("/pc_zqx_client/pczqx_get_app_detail", R"({"code":1})");
  GConfig config({L"x"});
  config.InitDefaultDirectory();
  EXPECT_EQ(config.disk_space_required, GConfig::kDefaultDiskSpaceRequired);
  EXPECT_EQ(config.install_dir(), L"C:\\Program Files\\Morvane\\Veltris");
  config.UpdateDiskInfoList();
  EXPECT_GE(gateway.Requests().size(), 2u);
}

// Before start-up hands the pipeline's sources over, the configuration asks
// for no app details: the folders still come from the drives.
TEST(DefaultDirectoryTest, WithoutThePipelinesSourcesNoAppInfoIsAskedFor) {
  TempMachine machine;
  if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
  SetConfigSources({});
  testsupport::GatewayPeer gateway(machine);
  gateway.Reply("/pc_zqx_client/pczqx_get_app_detail",
                R"({"code":0,"data":{"apps":[{"ext_info":"{\"disk_space_required\":5}"}]}})");
  GConfig config({L"x", L"--app-id=com.option"});
  config.InitDefaultDirectory();
  EXPECT_EQ(config.disk_space_required, GConfig::kDefaultDiskSpaceRequired);
  EXPECT_EQ(config.install_dir(), L"C:\\Program Files\\Morvane\\Veltris");
  EXPECT_TRUE(gateway.Requests().empty());
  ConnectPipelineSources();
  config.UpdateDiskInfoList();
  EXPECT_EQ(config.disk_space_required, 5u);
}

}  // namespace
