// The report SDK's configuration and the common parameters of every event,
// read from a staged machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "base/hex_text.h"
#include "base/xxtea.h"
#include "common/env/multi_inst.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "common/probes/graphic_info.h"
#include "platform/files.h"
#include "report/lumvar_client.h"
#include "src/report/report_params.h"
#include "tests/support/fresh_installer_run.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::MachineSetup;
using testsupport::TempMachine;

// Runs a scenario of tests/support/peers/report_params_peer.cc in a second
// process on the current machine (facts computed once per process get a
// fresh process); its output line.
std::string RunPeer(const std::string& scenario) {
  // StartPeer launches the peer binary with the scenario as its argument. Because each call gets
  // its own process, any value the report code computes once per process is computed again against
  // the machine staged right now.
  auto peer = testsupport::StartPeer("report_params_peer", {}, {scenario});
  std::string found;
  while (auto line = peer->ReadLine()) {
    // rfind at position 0 is a prefix test. The last line that starts with the scenario name and a
    // space, or with "ready ", is kept, so "probe" yields "ready 1" and "cpu" yields, say, "cpu
    // 1101".
    if (line->rfind(scenario + " ", 0) == 0 || line->rfind("ready ", 0) == 0) found = *line;
  }
  // The wait comes only after the output has been read to its end. A nonzero exit fails the test,
  // but the line found is still returned.
  EXPECT_EQ(peer->Wait(), 0);
  return found;
}

// ---- test side ----

class ReportParamsTest : public ::testing::Test {
 protected:
  // Every test starts on a default staged machine. A test that needs particular hardware or
  // Windows values calls Start again with its own setup.
  void SetUp() override { Start(MachineSetup()); }
  void Start(const MachineSetup& desc) {
    // The previous machine is destroyed before the next is built, so two staged machines never
    // exist at the same time.
    machine_.reset();
    machine_ = std::make_unique<TempMachine>(desc);
    // Installer-run answers cached from the previous machine are dropped so they do not carry over
    // into this one.
    testsupport::ForgetInstallerRunAnswers();
    // The key helpers below (EnvRegKey, ComponentRegKey) all go through this instance, so it is
    // initialised once the new machine exists.
    MultiInst::Instance().Init(L"Veltris");
    // A stored demo result: reading it starts no checker thread, which could
    // outlive the test process's statics.
    RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().EnvRegKey(), L"OpenglDemoResult", 1);
  }
  std::wstring ProductKey() { return MultiInst::Instance().ComponentRegKey(kComponentProductData); }
  std::wstring AppKey() { return MultiInst::Instance().ComponentRegKey(kComponentApplication); }
  // Builds a fresh getter map on each call and runs only the requested getter, so the result
  // reflects the registry and screen at that moment. A key missing from the map gives "<absent>",
  // which tells it apart from an empty value.
  std::string Volatile(const std::string& key) {
    param::VolatileParams getters;
    param::InitVolatileParams(getters);
    auto it = getters.find(key);
    if (it == getters.end()) return "<absent>";
    return it->second();
  }
  std::unique_ptr<TempMachine> machine_;
};

TEST_F(ReportParamsTest, TheConfigurationNamesTheProductAndItsDatabaseFolder) {
  // Besides filling the fields, InitLumvarConfig creates the database folder; the attribute check
  // below fails if it does not.
  const LumvarConfig config = param::InitLumvarConfig();
  EXPECT_EQ(config.app_key, "7KNP0DTD04ORTLJ9");
  EXPECT_EQ(config.transport_type, 1);
  EXPECT_TRUE(config.text_1.empty() && config.text_2.empty() && config.text_3.empty());
  EXPECT_EQ(config.use_storage, 1);
  EXPECT_EQ(config.stop_wait_ms, 1000);
  // The expected database path is this user data folder converted from wide text to UTF-8.
  const std::wstring db = MultiInst::Instance().UserDataDir(4, false);
  EXPECT_EQ(config.db_path, WideToUtf8(db));
  EXPECT_NE(platform::GetFileAttributesW(db.c_str()), INVALID_FILE_ATTRIBUTES) << "the folder is made";
  EXPECT_FALSE(config.debug);
}

// The switch is a QWORD under the product key. Only 1 turns debug on; 2 and 0 leave it off, so the
// code tests equality with 1 rather than nonzero.
TEST_F(ReportParamsTest, DebugModeOnlyWhenTheSwitchIsExactlyOne) {
  const struct {
    std::uint64_t value;
    bool debug;
  } cases[] = {{1, true}, {2, false}, {0, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, ProductKey(), L"DEV_enable_lumvar_debug", c.value));
    EXPECT_EQ(param::InitLumvarConfig().debug, c.debug) << c.value;
  }
  // A text value of "1" is not the switch either.
  RegDeleteValues(ProductKey(), {L"DEV_enable_lumvar_debug"});
  // The QWORD was deleted first, so the only value under this name is a string. Debug stays off,
  // showing the value type is checked and not just its text.
  RegWriteString(HKEY_LOCAL_MACHINE, ProductKey(), L"DEV_enable_lumvar_debug", L"1");
  EXPECT_FALSE(param::InitLumvarConfig().debug);
}

// The size check together with the per-key check proves the map holds exactly these keys, with no
// extras.
TEST_F(ReportParamsTest, StaticParametersDescribeTheMachine) {
  MachineSetup desc;
  desc.windows_build = 22631;
  desc.extra["processor"] = {{"vendor", "AuthenticAMD"}, {"brand", "AMD Ryzen 7 5800X"}};
  // 32 × 1024 × 1024 KB installed gives "32" GB. The 31 GiB total is ignored because the
  // installed-memory call succeeds.
  desc.extra["memory"] = {{"installed_kb", 32ull * 1024 * 1024}, {"total_bytes", 31ull << 30}};
  Start(desc);
  // The manufacturer is read from the BIOS description key under HKLM.
  RegWriteString(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\BIOS", L"SystemManufacturer", L"Lenovo");
  // Non-ASCII install source text must come back unchanged as UTF-8.
  RegWriteString(HKEY_LOCAL_MACHINE, ProductKey(), L"InstallSource", L"bundle_页面");

  param::StaticParams p;
  param::InitStaticParams(p);
  const char* keys[] = {"architecture", "architecture_machine", "biz_id", "cpu_core_number", "logic_cpu_core_number",
                        "windows_manufacturer", "locale", "system_type", "system_version", "physical_memory",
                        "session_id", "install_source", "cpu_vendor", "cpu_model", "laptop", "ac_status",
                        "power_strategy", "opengl_demo_enable", "image_type", "win_oaid", "mobile_oaid", "pc_oaid",
                        "pc_old_oaid"};
  EXPECT_EQ(p.size(), std::size(keys));
  for (const char* key : keys) EXPECT_TRUE(p.count(key)) << key;
  EXPECT_EQ(p["biz_id"], "Veltris");
  EXPECT_EQ(p["system_type"], "windows");
  // Built as "10.0." followed by the staged build number 22631.
  EXPECT_EQ(p["system_version"], "10.0.22631");
  EXPECT_EQ(p["physical_memory"], "32");
  EXPECT_EQ(p["windows_manufacturer"], "Lenovo");
  EXPECT_EQ(p["install_source"], "bundle_页面");
  // The vendor string "AuthenticAMD" is reported as the short text "AMD".
  EXPECT_EQ(p["cpu_vendor"], "AMD");
  EXPECT_EQ(p["cpu_model"], "AMD Ryzen 7 5800X");
  EXPECT_EQ(p["power_strategy"], "0");
  // This comes from the OpenglDemoResult QWORD of 1 that Start writes.
  EXPECT_EQ(p["opengl_demo_enable"], "1");
  EXPECT_EQ(p["image_type"], "-1");
  EXPECT_GT(std::stoi(p["logic_cpu_core_number"]), 0);
  // The session id must be an uppercase GUID in 8-4-4-4-12 form.
  EXPECT_TRUE(std::regex_match(p["session_id"], std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << p["session_id"];
  for (const char* key : {"win_oaid", "mobile_oaid", "pc_oaid", "pc_old_oaid"}) EXPECT_EQ(p[key], "") << key;

  // A new run has a new session.
  param::StaticParams again;
  param::InitStaticParams(again);
  // A new session id is generated on each InitStaticParams call rather than cached.
  EXPECT_NE(again["session_id"], p["session_id"]);
}

TEST_F(ReportParamsTest, PhysicalMemoryFallsBackToTheTotalRoundedUp) {
  MachineSetup desc;
  // Installed memory of 0 makes that call fail, so the code falls back to the total. 15 GiB plus
  // one byte rounds up to "16", so any remainder above a whole GiB adds one.
  desc.extra["memory"] = {{"installed_kb", 0}, {"total_bytes", (15ull << 30) + 1}};  // 0: the call fails
  Start(desc);
  param::StaticParams p;
  param::InitStaticParams(p);
  EXPECT_EQ(p["physical_memory"], "16");
}

TEST_F(ReportParamsTest, CpuVendorTexts) {
  // Kinds 1, 2 and 3 have names. Both 0 and the out-of-range 7 give "Unknown".
  const std::pair<int, const char*> cases[] = {{1, "Intel"}, {2, "AMD"}, {3, "Other"}, {0, "Unknown"}, {7, "Unknown"}};
  for (const auto& [kind, text] : cases) EXPECT_EQ(param::GetCpuVendorText(kind), text) << kind;
}

TEST_F(ReportParamsTest, OaidIsDecipheredWithTheDeviceId) {
  // The device id is the key the stored OAIDs are enciphered with.
  const std::string device_id = LumvarClient::LumvarDeviceId();
  ASSERT_FALSE(device_id.empty());
  const std::wstring env = MultiInst::Instance().EnvRegKey();
  // Kind 1 reads VWiDioa, kind 3 reads VMoDioa, kind 2 reads VPoDioa. A wrong key, undecodable
  // text, an absent value or an unknown kind all give an empty string, not a failure.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env, L"VWiDioa",
                             Utf8ToWide(XxteaBase64Encrypt(device_id, "win-oaid-1"))));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env, L"VMoDioa",
                             Utf8ToWide(XxteaBase64Encrypt("another key", "mobile"))));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env, L"VPoDioa", L"not base64 at all!"));
  EXPECT_EQ(param::GetOaid(1), "win-oaid-1");
  EXPECT_EQ(param::GetOaid(3), "") << "enciphered under another key";
  EXPECT_EQ(param::GetOaid(2), "") << "garbage";
  EXPECT_EQ(param::GetOaid(4), "") << "absent";
  EXPECT_EQ(param::GetOaid(9), "") << "no such kind";
}

TEST_F(ReportParamsTest, VolatileParametersAreAllPresent) {
  param::VolatileParams getters;
  param::InitVolatileParams(getters);
  const char* keys[] = {"orvil_version", "main_version", "brix_version", "applet_version", "veltris_version",
                        "image_version", "client_type", "hyperv_enable", "vt_enable", "media_channel", "dpi",
                        "screen_inch", "resolution", "imei", "login_openid", "login_type", "region",
                        "memory_avail_phys", "graphics_type", "graphics_vendor", "opengl_version",
                        "graphics_driver_version", "graphics_driver_publish_date", "graphics_card_count",
                        "second_graphics_type", "second_graphics_vendor", "second_graphics_driver_version",
                        "second_graphics_driver_publish_date", "vdi_disc_type", "vdi_disk_bus_type",
                        "cpu_special_instruction", "security_software_type", "q36", "guid", "kuvo40", "kuvo32",
                        "is_system_tray_mode", "image_boot_count", "virtual_engine_type", "wifi"};
  EXPECT_EQ(getters.size(), std::size(keys));
  // ASSERT stops the test before the calls below can reach a getter that is not there.
  for (const char* key : keys) ASSERT_TRUE(getters.count(key)) << key;
  for (const char* key : {"imei", "login_openid", "login_type", "kuvo40", "kuvo32"}) {
    EXPECT_EQ(getters[key](), "") << key;
  }
  EXPECT_EQ(getters["region"](), "CN");
  EXPECT_EQ(getters["guid"](), LumvarClient::LumvarDeviceId());
  EXPECT_EQ(getters["client_type"](), "") << "never stored";
  // An unset state reads as an empty string, not as a sentinel such as -2.
  EXPECT_EQ(getters["hyperv_enable"](), "") << "absent, not -2";
  EXPECT_EQ(getters["vt_enable"](), "");
  // "2000" is the channel reported when no ChannelId is stored.
  EXPECT_EQ(getters["media_channel"](), "2000");
  EXPECT_EQ(getters["is_system_tray_mode"](), "-1");
  EXPECT_EQ(getters["image_boot_count"](), "0");
  EXPECT_EQ(getters["virtual_engine_type"](), "0");
  EXPECT_EQ(getters["security_software_type"](), "0") << "no store client wrote it";
  EXPECT_EQ(getters["q36"](), "") << "no device-identity library";
  EXPECT_EQ(getters["graphics_card_count"](), "1");
  EXPECT_EQ(getters["graphics_vendor"](), "UNKNOWN");
  EXPECT_EQ(getters["wifi"](), "");
  // Available memory is a whole number followed by "MB".
  EXPECT_TRUE(std::regex_match(getters["memory_avail_phys"](), std::regex("[0-9]+MB")));
}

TEST_F(ReportParamsTest, VolatileParametersFollowTheRegistryOnEveryCall) {
  param::VolatileParams getters;
  // The getters are built before the writes below, so each one must read the registry when it is
  // called, not when InitVolatileParams runs.
  param::InitVolatileParams(getters);
  RegWriteQword(HKEY_LOCAL_MACHINE, ProductKey(), L"HyperVState", 1);
  // All bits set reads back as "-1", so the QWORD is formatted as signed.
  RegWriteQword(HKEY_LOCAL_MACHINE, ProductKey(), L"VtState", ~0ull);  // -1
  // Tray mode and virtual engine type are read from HKCU under the application key, and the boot
  // count from HKCU under the env key, unlike the HKLM product values.
  RegWriteQword(HKEY_CURRENT_USER, AppKey(), L"is_system_tray_mode", 1);
  RegWriteQword(HKEY_CURRENT_USER, MultiInst::Instance().EnvRegKey(), L"ImageBootCount", 42);
  RegWriteQword(HKEY_CURRENT_USER, AppKey(), L"VirtualEngineType", 3);
  RegWriteQword(HKEY_LOCAL_MACHINE, ProductKey(), L"SecuritySoftwareType", 10010);
  // The client type is stored through SetClientType rather than a direct registry write.
  ASSERT_TRUE(SetClientType(2));
  EXPECT_EQ(getters["hyperv_enable"](), "1");
  EXPECT_EQ(getters["vt_enable"](), "-1");
  EXPECT_EQ(getters["is_system_tray_mode"](), "1");
  EXPECT_EQ(getters["image_boot_count"](), "42");
  EXPECT_EQ(getters["virtual_engine_type"](), "3");
  EXPECT_EQ(getters["security_software_type"](), "10010");
  EXPECT_EQ(getters["client_type"](), "2");
}

TEST_F(ReportParamsTest, StoredDpiWinsOverTheScreen) {
  RegWriteString(HKEY_CURRENT_USER, AppKey(), L"CurrentDpi", L"1.75");
  // A stored DPI string is returned verbatim, not re-formatted.
  EXPECT_EQ(Volatile("dpi"), "1.75");
  RegWriteString(HKEY_CURRENT_USER, AppKey(), L"CurrentDpi", L"");
  // An empty stored string counts as absent.
  EXPECT_NE(Volatile("dpi"), "") << "an empty stored value falls back to the screen";
}

TEST_F(ReportParamsTest, ScreenParametersFollowTheScreen) {
  MachineSetup desc;
  // DPI 144 against the usual 96 gives "1.50" with two decimals. The 527 × 296 mm diagonal, about
  // 604.4 mm, is 23.8 inches, shown with one decimal.
  desc.extra["screen"] = {{"width", 2560}, {"height", 1440}, {"dpi", 144}, {"width_mm", 527}, {"height_mm", 296}};
  Start(desc);
  EXPECT_EQ(Volatile("dpi"), "1.50");
  EXPECT_EQ(Volatile("screen_inch"), "23.8");
  EXPECT_EQ(Volatile("resolution"), "2560x1440");

  // Without a device context, DPI falls to "0.00" and the screen size to "-1".
  machine_->Update([](nlohmann::json& j) { j["screen"]["device_context"] = false; });
  EXPECT_EQ(Volatile("dpi"), "0.00");
  EXPECT_EQ(Volatile("screen_inch"), "-1");
}

TEST_F(ReportParamsTest, PowerAndProcessorCountComeFromTheMachine) {
  struct Case {
    nlohmann::json power;
    const char* laptop;
    const char* ac_status;
  } cases[] = {
      {nlohmann::json::object(), "0", "1"},                                        // a desktop
      {{{"ac_line_status", 0}, {"battery_flag", 1}, {"battery_life_percent", 80}}, "1", "0"},  // on battery
      {{{"ac_line_status", 255}, {"battery_flag", 8}}, "1", "255"},
      {{{"error", 31}}, "0", "255"},  // the call fails
  };
  for (const auto& c : cases) {
    MachineSetup desc;
    desc.extra["power"] = c.power;
    // An active count of 6 must be reported as the logical processor count in every power case.
    desc.extra["processor"] = {{"active_count", 6}};
    Start(desc);
    param::StaticParams p;
    param::InitStaticParams(p);
    EXPECT_EQ(p["laptop"], c.laptop) << c.power.dump();
    EXPECT_EQ(p["ac_status"], c.ac_status) << c.power.dump();
    EXPECT_EQ(p["logic_cpu_core_number"], "6");
  }
  // No count over the groups: the processors of the system information.
  machine_->Update([](nlohmann::json& j) { j["processor"]["active_count"] = 0; });
  param::StaticParams p;
  param::InitStaticParams(p);
  EXPECT_EQ(p["logic_cpu_core_number"], p["cpu_core_number"]);
  EXPECT_NE(p["logic_cpu_core_number"], "0");
}

TEST_F(ReportParamsTest, MediaChannelIsTheUnsignedLowWord) {
  // 0xFFFFFFFF is shown as 4294967295, not -1, so the channel is formatted as unsigned 32-bit.
  const std::pair<std::uint64_t, const char*> cases[] = {{2001, "2001"}, {0xFFFFFFFFull, "4294967295"}};
  for (const auto& [stored, text] : cases) {
    RegWriteQword(HKEY_LOCAL_MACHINE, ProductKey(), L"ChannelId", stored);
    EXPECT_EQ(Volatile("media_channel"), text);
  }
}

struct ProbeCase {
  const char* name;
  // Index 0 goes to windows_major and index 1 to windows_minor.
  int windows_minor_major[2];
  nlohmann::json processor;
  const char* hyperv;  // expected "HyperVState", "" when not written
  const char* vt;      // expected "VtState", "" when not written
};

class HyperVProbeTest : public ReportParamsTest, public ::testing::WithParamInterface<ProbeCase> {};

// The probe runs in a peer process, which must print "ready 1" after writing its states.
TEST_P(HyperVProbeTest, RecordsTheStatesThenMarksTheGraphicsReady) {
  const ProbeCase& c = GetParam();
  MachineSetup desc;
  desc.windows_major = c.windows_minor_major[0];
  desc.windows_minor = c.windows_minor_major[1];
  desc.extra["processor"] = c.processor;
  Start(desc);
  EXPECT_EQ(RunPeer("probe"), "ready 1");
  auto read = [&](const wchar_t* name) {
    // A missing QWORD reads as "", which tells "not written" apart from 0; a present value is
    // shown as signed.
    if (!RegHasQword(ProductKey(), name)) return std::string();
    return std::to_string(static_cast<std::int64_t>(RegReadQword(HKEY_LOCAL_MACHINE, ProductKey(), name, 0)));
  };
  EXPECT_EQ(read(L"HyperVState"), c.hyperv);
  EXPECT_EQ(read(L"VtState"), c.vt);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, HyperVProbeTest,
    ::testing::Values(
        ProbeCase{"HyperV", {10, 0}, {{"vendor", "GenuineIntel"}, {"hypervisor", "Microsoft Hv"}}, "1", "1"},
        ProbeCase{"IntelEnabled",
                  {10, 0},
                  {{"vendor", "GenuineIntel"}, {"hypervisor", false}, {"virtualization", true},
                   {"virtualization_firmware", true}},
                  "0",
                  "1"},
        ProbeCase{"AmdFirmwareOff",
                  {10, 0},
                  {{"vendor", "AuthenticAMD"}, {"hypervisor", false}, {"virtualization", true},
                   {"virtualization_firmware", false}},
                  "0",
                  "0"},
        ProbeCase{"IntelWithoutVmx",
                  {10, 0},
                  {{"vendor", "GenuineIntel"}, {"hypervisor", false}, {"virtualization", false},
                   {"virtualization_firmware", true}},
                  "0",
                  "0"},
        ProbeCase{"OtherVendor", {10, 0}, {{"vendor", "CentaurHauls"}, {"hypervisor", false}}, "0", ""},
        ProbeCase{"Windows7", {6, 1}, {{"vendor", "GenuineIntel"}, {"hypervisor", "Microsoft Hv"}}, "", ""}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST_F(ReportParamsTest, SpecialInstructionsAddUpAsDecimalDigits) {
  const struct {
    bool avx, avx2, aes, movbe;
    const char* expected;
  } cases[] = {{true, false, true, true, "1101"}, {true, true, true, true, "1111"}, {false, false, false, false, "0"},
               {false, true, false, false, "10"}};
  for (const auto& c : cases) {
    MachineSetup desc;
    desc.extra["processor"] = {{"avx", c.avx}, {"avx2", c.avx2}, {"aes", c.aes}, {"movbe", c.movbe}};
    Start(desc);
    // Run in a peer because the instruction value is computed once per process.
    EXPECT_EQ(RunPeer("cpu"), std::string("cpu ") + c.expected);
  }
}

}  // namespace
