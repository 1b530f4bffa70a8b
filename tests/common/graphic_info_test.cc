/*
 * Covers how graphics vendors are classified from the vendor and renderer texts and the graphics
 * detector that loads cached facts from the registry. The detector reads the user root before the
 * machine root and keeps a process-wide instance after its first load. The file also covers how
 * the system power status is mapped into PowerStatus, and the OpenGL demo check. That check starts
 * the checker program from our application version folder at most once, stores its exit code
 * sign-extended as OpenglDemoResult under the Env key, and returns the stored value afterwards.
 * GraphicInfoTest forgets cached run answers and initialises MultiInst for every test, so registry
 * keys and folders follow the fresh temporary machine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/probes/graphic_info.h"
#include "common/process/process_utils.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/support/foreign_versions.h"
#include "tests/support/fresh_run.h"
#include "tests/support/product_paths.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

// Holds OpenglDemoResult. The two keys below it hold the cached OpenGL facts and adapter facts.
constexpr wchar_t kEnvKey[] = L"SOFTWARE\\Morvane\\Veltris\\Env";
constexpr wchar_t kOpenglKey[] = L"SOFTWARE\\Morvane\\Veltris\\Env\\GraphicInfo\\VeltrisAssistant.exe";
constexpr wchar_t kDxdiagKey[] = L"SOFTWARE\\Morvane\\Veltris\\Env\\GraphicInfo\\dxdiag.exe";
// Default handed to RegReadQword, so an absent value can be told apart from every value the tests
// store.
constexpr std::uint64_t kNothing = 0x5A5A5A5A5A5A5A5Aull;

class GraphicInfoTest : public testsupport::MachineTest {
 protected:
  // The MachineTest base is constructed before this body runs, so the temporary machine already
  // exists when MultiInst is initialised.
  GraphicInfoTest() {
    testsupport::ForgetRunAnswers();
    MultiInst::Instance().Init(L"Veltris");
  }
};

// The vendor and renderer are joined and searched. The first class is looked for before the
// others, and matching is case-sensitive for every class except the last one listed. Lower-case
// "geforce" or "uhd graphics" therefore give UNKNOWN. "CORPORATION" contains the letters ATI,
// which is why a generic upper-case vendor lands in that class.
TEST(ClassifyGpuVendorTest, VendorClasses) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* expected;
  };
  const Case cases[] = {
      {"NVIDIA Corporation", "NVIDIA GeForce RTX 3060/PCIe/SSE2", "NVIDIA"},
      {"Intel", "NVIDIA GeForce GTX 1650", "NVIDIA"},  // NVIDIA is looked for first
      {"ATI Technologies Inc.", "AMD Radeon RX 6600", "AMD"},
      {"ATI Technologies Inc.", "", "AMD"},
      {"", "Radeon Pro 560X", "AMD"},
      {"Advanced Micro Devices, Inc.", "AMD Radeon(TM) Graphics", "AMD"},
      {"Intel", "Intel(R) UHD Graphics 630", "Intel"},
      {"Qualcomm", "Qualcomm(R) Adreno(TM) 690 GPU", "Qualcomm"},
      {"Microsoft Corporation", "Microsoft Basic Render Driver", "Microsoft"},
      {"microsoft corporation", "gdi generic", "Microsoft"},  // the only test in any case
      {"nvidia corporation", "geforce", "UNKNOWN"},
      {"intel", "uhd graphics", "UNKNOWN"},
      {"VMware, Inc.", "SVGA3D; build: RELEASE", "UNKNOWN"},
      // Upper-case words that hold "ATI" count as AMD unless NVIDIA occurs.
      {"GENERIC CORPORATION", "Display", "AMD"},
      {"GENERIC CORPORATION", "NVIDIA", "NVIDIA"},
      // The texts are joined by a space: a word split between them is found.
      {"Qual", "comm", "UNKNOWN"},
      {"Micro", "soft", "UNKNOWN"},
      {"", "", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyGpuVendor(c.vendor, c.renderer), c.expected) << c.vendor << " / " << c.renderer;
  }
}

// Without cached values the detector starts not ready, with vendor UNKNOWN and one card.
// FetchOpenglInfo marks it ready, and a second call keeps it ready.
TEST_F(GraphicInfoTest, WithoutACacheTheDefaultsStand) {
  GraphicInfoDetector detector;
  EXPECT_EQ(detector.opengl_version, "");
  EXPECT_EQ(detector.opengl_vendor, "");
  EXPECT_EQ(detector.opengl_renderer, "");
  EXPECT_EQ(detector.opengl_major_version, 0);
  EXPECT_EQ(detector.opengl_minor_version, 0);
  EXPECT_EQ(detector.gpu_vendor, "UNKNOWN");
  EXPECT_EQ(detector.driver_version, "");
  EXPECT_EQ(detector.second_renderer, "");
  EXPECT_EQ(detector.graphics_card_count, 1);
  EXPECT_FALSE(detector.ready());
  detector.WaitOpenglInfo();  // returns at once
  detector.FetchOpenglInfo();
  EXPECT_TRUE(detector.ready());
  detector.FetchOpenglInfo();
  EXPECT_TRUE(detector.ready());
}

// Trace of the merge. The vendor is taken from the user root because its text is non-empty. The
// renderer falls back to the machine root because the user text is empty. The major version falls
// back to the machine's 4 because the user stored 0, and the minor version takes the user's 6 over
// the machine's 1. The driver version exists only in the machine root. The publish date takes the
// user's value. gpu_vendor is derived from the merged vendor and renderer texts.
TEST_F(GraphicInfoTest, CacheIsReadFromTheUserRootThenTheMachineRoot) {
  // OpenGL facts: the user's texts hide the machine's; empty or missing ones
  // fall back; numbers of 0 fall back too.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kOpenglKey, L"OpenglVendor", L"Intel"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kOpenglKey, L"OpenglVendor", L"NVIDIA Corporation"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kOpenglKey, L"OpenglRenderer", L"GeForce RTX 4070 \u2122"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kOpenglKey, L"OpenglRenderer", L""));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kOpenglKey, L"OpenglVersion", L"4.6.0 NVIDIA 546.33"));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kOpenglKey, L"OpenglMajorVersion", 0));
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kOpenglKey, L"OpenglMajorVersion", 4));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kOpenglKey, L"OpenglMinorVersion", 6));
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kOpenglKey, L"OpenglMinorVersion", 1));
  // Adapter facts.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kDxdiagKey, L"OpenglDriverVersion", L"31.0.15.4633"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kDxdiagKey, L"OpenglDriverPublishDate", L"2023-12-05"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kDxdiagKey, L"OpenglDriverPublishDate", L"2020-01-01"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kDxdiagKey, L"SecondGCVendor", L"Intel"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kDxdiagKey, L"SecondGCRenderer", L"Intel(R) UHD Graphics 770"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kDxdiagKey, L"SecondGCDriverVersion", L"31.0.101.4502"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kDxdiagKey, L"SecondGCDriverPublishDate", L"2023-06-13"));
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kDxdiagKey, L"GraphicCardCount", 2));

  GraphicInfoDetector detector;
  EXPECT_EQ(detector.opengl_vendor, "NVIDIA Corporation");
  // The wide registry text comes back as UTF-8, so the trademark sign becomes three bytes.
  EXPECT_EQ(detector.opengl_renderer, "GeForce RTX 4070 \xE2\x84\xA2");  // UTF-8
  EXPECT_EQ(detector.opengl_version, "4.6.0 NVIDIA 546.33");
  EXPECT_EQ(detector.opengl_major_version, 4);
  EXPECT_EQ(detector.opengl_minor_version, 6);
  EXPECT_EQ(detector.gpu_vendor, "NVIDIA");
  EXPECT_EQ(detector.driver_version, "31.0.15.4633");
  EXPECT_EQ(detector.driver_publish_date, "2023-12-05");
  EXPECT_EQ(detector.second_vendor, "Intel");
  EXPECT_EQ(detector.second_renderer, "Intel(R) UHD Graphics 770");
  EXPECT_EQ(detector.second_driver_version, "31.0.101.4502");
  EXPECT_EQ(detector.second_driver_publish_date, "2023-06-13");
  EXPECT_EQ(detector.graphics_card_count, 2);

  // A stored count of 0 reads as one card; a value of the wrong type as none.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kDxdiagKey, L"GraphicCardCount", 0));
  // The user's minor version, now stored as a string, is ignored. The machine's 1 is used instead.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kOpenglKey, L"OpenglMinorVersion", L"6"));
  GraphicInfoDetector second;
  EXPECT_EQ(second.graphics_card_count, 1);
  EXPECT_EQ(second.opengl_minor_version, 1);
}

TEST_F(GraphicInfoTest, TheProcessWideDetectorKeepsItsFirstLoad) {
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kOpenglKey, L"OpenglVendor", L"Qualcomm"));
  // Instance loads on first use. The vendor written afterwards is not seen, because the instance
  // keeps what it first loaded.
  GraphicInfoDetector& detector = GraphicInfoDetector::Instance();
  EXPECT_EQ(&detector, &GraphicInfoDetector::Instance());
  EXPECT_EQ(detector.gpu_vendor, "Qualcomm");
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kOpenglKey, L"OpenglVendor", L"Intel"));
  EXPECT_EQ(GraphicInfoDetector::Instance().gpu_vendor, "Qualcomm");
  // Readers on other threads see the same fields while it is marked ready.
  std::thread reader([&] { EXPECT_EQ(GraphicInfoDetector::Instance().opengl_vendor, "Qualcomm"); });
  detector.FetchOpenglInfo();
  reader.join();
  EXPECT_TRUE(GraphicInfoDetector::Instance().ready());
}

// Mapping checked by the rows. The level is the battery percentage divided by 100, so 57 gives
// 0.57. While discharging, the seconds left come from battery_life_time. While charging (flag 8)
// they come from battery_full_life_time, so 7200 and not 100. A missing time gives -1. On mains
// with a full battery the result is 0. Flag 255 or an empty description means no battery. Line
// status 255 still counts as online, and system_status_flag 1 turns on battery saver.
TEST(PowerStatusRecordTest, FromTheSystemPowerStatus) {
  struct Case {
    const char* name;
    nlohmann::json power;
    bool ac_online;
    bool battery_saver;
    double battery_level;
    double seconds_left;
    std::int32_t ac_line_status;
    bool has_battery;
  };
  const Case cases[] = {
      {"desktop", nlohmann::json::object(), true, false, 1.0, 0, 1, false},
      {"on battery",
       {{"ac_line_status", 0}, {"battery_flag", 1}, {"battery_life_percent", 57}, {"battery_life_time", 3600}},
       false, false, 0.57, 3600, 0, true},
      {"on battery, time unknown, saver on",
       {{"ac_line_status", 0}, {"battery_flag", 2}, {"battery_life_percent", 9}, {"system_status_flag", 1}},
       false, true, 0.09, -1, 0, true},
      {"charging",
       {{"ac_line_status", 1}, {"battery_flag", 8}, {"battery_life_percent", 80}, {"battery_life_time", 100},
        {"battery_full_life_time", 7200}},
       true, false, 0.8, 7200, 1, true},
      {"charging, full time unknown", {{"ac_line_status", 1}, {"battery_flag", 8}, {"battery_life_percent", 80}},
       true, false, 0.8, -1, 1, true},
      {"on AC and full",
       {{"ac_line_status", 1}, {"battery_flag", 1}, {"battery_life_percent", 100}, {"battery_full_life_time", 7200}},
       true, false, 1.0, 0, 1, true},
      {"line status unknown", {{"ac_line_status", 255}, {"battery_flag", 255}}, true, false, 1.0, 0, 255, false},
  };
  testsupport::TempMachine machine;
  for (const Case& c : cases) {
    machine.Update([&](nlohmann::json& j) { j["power"] = c.power; });
    PowerStatus status;
    // Preset so each row can show that GetPowerStatus never writes power_strategy.
    status.power_strategy = 7;
    GetPowerStatus(status);
    EXPECT_EQ(status.ac_online, c.ac_online) << c.name;
    EXPECT_EQ(status.battery_saver, c.battery_saver) << c.name;
    EXPECT_DOUBLE_EQ(status.battery_level, c.battery_level) << c.name;
    EXPECT_DOUBLE_EQ(status.seconds_left, c.seconds_left) << c.name;
    EXPECT_EQ(status.ac_line_status, c.ac_line_status) << c.name;
    EXPECT_EQ(status.has_battery, c.has_battery) << c.name;
    EXPECT_EQ(status.power_strategy, 7) << c.name;
  }

  // A failed query: mains fallbacks, the caller's other fields untouched.
  machine.Update([](nlohmann::json& j) { j["power"] = {{"error", 21}}; });
  PowerStatus status;
  status.ac_online = false;
  status.battery_saver = true;
  status.battery_level = 0.3;
  status.seconds_left = 99;
  status.ac_line_status = 0;
  status.has_battery = true;
  GetPowerStatus(status);
  EXPECT_TRUE(status.ac_online);
  EXPECT_FALSE(status.battery_saver);
  EXPECT_DOUBLE_EQ(status.battery_level, 1.0);
  EXPECT_DOUBLE_EQ(status.seconds_left, 0);
  EXPECT_EQ(status.ac_line_status, 0);
  EXPECT_TRUE(status.has_battery);
}

class OpenglDemoTest : public GraphicInfoTest {
 protected:
  // The checker always comes from the application component's version folder, resolved on the
  // temporary machine.
  std::wstring Checker() const {
    return MultiInst::Instance().ComponentVersionDir(kComponentApplication, false) + L"\\opengl_checker.exe";
  }
  std::uint64_t Stored() const { return RegReadQword(HKEY_LOCAL_MACHINE, kEnvKey, L"OpenglDemoResult", kNothing); }
  // Waits (bounded) until some result is stored.
  bool WaitForStoredResult() const {
    for (int i = 0; i < 3000; ++i) {
      const std::uint64_t v = Stored();
      if (v != kNothing && v != static_cast<std::uint64_t>(std::int64_t{kOpenglDemoUnknown})) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(OpenglDemoTest, FirstCallStartsTheCheckerAndLaterReadsSeeItsExitCode) {
  // The checker lives until the test has seen it run alone, however slowly
  // the machine starts it; its exit code is the one it is ended with.
  testsupport::StandInOptions options;
  options.stay_alive = true;
  auto script = testsupport::PlaceStandIn(machine_, Checker(), options);

  // Callers on several threads get the unknown mark at once; one checker runs.
  std::vector<std::thread> callers;
  // Each of the four threads must get the unknown mark without waiting for the checker.
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([] { EXPECT_EQ(GetOpenglDemoEnable(), kOpenglDemoUnknown); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(GetOpenglDemoEnable(), kOpenglDemoUnknown);
  std::vector<HANDLE> checkers;
  // Polls for up to 30 s until the checker appears. Exactly one process must be found, whatever
  // the number of callers.
  for (int i = 0; i < 3000 && checkers.empty(); ++i) {
    checkers = OpenProcessesByName(L"opengl_checker.exe");
    if (checkers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(checkers.size(), 1u);
  // Ended once it has recorded how it was started.
  for (int i = 0; i < 3000 && !testsupport::ReadStandInRecord(script); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Terminating with 3 sets the exit code that must then be stored and returned.
  EXPECT_TRUE(platform::TerminateProcess(checkers[0], 3));
  platform::CloseHandle(checkers[0]);
  ASSERT_TRUE(WaitForStoredResult());
  EXPECT_EQ(Stored(), 3u);
  EXPECT_EQ(GetOpenglDemoEnable(), 3);

  auto record = testsupport::ReadStandInRecord(script);
  ASSERT_TRUE(record.has_value());
  // The checker gets no arguments, and its working folder is its own folder in canonical form.
  EXPECT_TRUE(record->arguments.empty());
  EXPECT_EQ(record->cwd, std::filesystem::canonical(script.parent_path()));
}

// The cases run in order on one machine, each replacing the checker first. A file that is not a
// program stores 193. An exit code of 0xFFFFFFFF is stored as 2^64 - 1 and read back as -1, and
// codes with the high bit set become negative the same way. Zero comes last because a stored 0
// stops any later run.
TEST_F(OpenglDemoTest, ExitCodesAndStartFailuresAreStoredSignExtended) {
  struct Case {
    bool executable;
    unsigned exit_code;
    std::int32_t expected;
  };
  const Case cases[] = {
      {false, 0, 193},  // a file that is no program: ERROR_BAD_EXE_FORMAT
      {true, 1, 1},
      {true, 0xFFFFFFFFu, -1},
      {true, 0xC0000005u, static_cast<std::int32_t>(0xC0000005u)},
      {true, 0, 0},  // last: a stored 0 runs nothing again
  };
  for (const Case& c : cases) {
    if (c.executable) {
      testsupport::StandInOptions options;
      options.exit_code = c.exit_code;
      testsupport::PlaceStandIn(machine_, Checker(), options);
    } else {
      machine_.WriteFile(Checker(), "not a program");
    }
    EXPECT_EQ(RunOpenglDemoCheck(), c.expected) << c.exit_code;
    EXPECT_EQ(Stored(), static_cast<std::uint64_t>(std::int64_t{c.expected})) << c.exit_code;
    EXPECT_EQ(GetOpenglDemoEnable(), c.expected);
  }
}

TEST_F(OpenglDemoTest, NothingRunsWithoutACheckerOrAfterAStoredZero) {
  // No checker: 0 and nothing stored.
  EXPECT_EQ(RunOpenglDemoCheck(), 0);
  EXPECT_EQ(Stored(), kNothing);

  // A stored 0 keeps the checker from running.
  testsupport::StandInOptions options;
  options.exit_code = 9;
  auto script = testsupport::PlaceStandIn(machine_, Checker(), options);
  // Because 0 is already stored, the checker placed with exit code 9 must not be started.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kEnvKey, L"OpenglDemoResult", 0));
  EXPECT_EQ(RunOpenglDemoCheck(), 0);
  EXPECT_EQ(GetOpenglDemoEnable(), 0);
  // A stored result is returned as it is, also a negative one.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kEnvKey, L"OpenglDemoResult", static_cast<std::uint64_t>(-5)));
  EXPECT_EQ(GetOpenglDemoEnable(), -5);
  // The 50 ms pause gives a wrongly started checker time to write its record before the absence of
  // that record is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(testsupport::ReadStandInRecord(script).has_value());
  EXPECT_EQ(Stored(), static_cast<std::uint64_t>(-5));
}

// The checker started is the one in the version folder of ours, whatever
// text a user's program put in HKCU "Version".
class CheckerVersionFolderTest : public OpenglDemoTest,
                                 public ::testing::WithParamInterface<testsupport::VersionRow> {};

// Each row sets the machine and user Version texts. The genuine checker sits in the folder
// UsedVersionFolder derives for the row and exits with 7. A decoy exiting with 66 goes into a
// folder of another version where a user could place files. The run must return 7, and the decoy
// must leave no record.
TEST_P(CheckerVersionFolderTest, OnlyTheCheckerOfTheVersionFolderOfOursRuns) {
  const testsupport::VersionRow& row = GetParam();
  if (!row.machine_text.empty()) {
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, testsupport::kAppKey, L"Version", row.machine_text));
  }
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, testsupport::kAppKey, L"Version", row.user_text));
  testsupport::StandInOptions options;
  options.exit_code = 7;
  auto genuine = testsupport::PlaceStandIn(machine_, testsupport::UsedVersionFolder(row) + L"\\opengl_checker.exe",
                                           options);
  std::filesystem::path decoy;
  if (row.foreign != nullptr && row.foreign->user_can_plant) {
    options.exit_code = 66;
    decoy = testsupport::PlaceStandIn(machine_, std::wstring(row.foreign->folder) + L"\\opengl_checker.exe", options);
  }
  EXPECT_EQ(RunOpenglDemoCheck(), 7);
  EXPECT_TRUE(testsupport::ReadStandInRecord(genuine).has_value());
  if (!decoy.empty()) {
    EXPECT_FALSE(testsupport::ReadStandInRecord(decoy).has_value()) << "the user's checker ran";
  }
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(L"C:\\Windows\\System32\\x")));
}

// Cases are named after the row's name, so a failure shows which Version combination broke.
INSTANTIATE_TEST_SUITE_P(Versions, CheckerVersionFolderTest, ::testing::ValuesIn(testsupport::VersionRows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
