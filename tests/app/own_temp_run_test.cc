// Whole elevated installs and the installer's own temporary folder in the
// system's temporary folder of elevated runs. Where something on its way is
// not a folder only administrators can change (a "Morvane" users can write
// with a user's "Veltris" in it, a file at "Veltris", a system temporary
// folder users can write), nothing there is loaded or written: the install
// ends with the engine library's code and lines naming the cause. On a clean
// machine it completes; on every road the run's end leaves nothing it made
// there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/support/install_trial.h"
#include "tests/support/race_support.h"
#include "tests/support/temp_machine.h"

namespace owntemprun {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr wchar_t kSystemTemp[] = L"C:\\Windows\\SystemTemp";
constexpr wchar_t kMorvane[] = L"C:\\Windows\\SystemTemp\\Morvane";

testsupport::MachineSetup Machine() {
  testsupport::MachineSetup desc;
  desc.time_scale = 0.01;
  desc.extra["processor"] = {{"active_count", 1}};
  return desc;
}

struct Row {
  const char* name;
  json staged;                                                  // machine.json keys
  std::vector<std::pair<std::wstring, std::string>> files;      // put there first, as the staging owns them
  const char* setup_stage;                                      // the engine setup's staged answer; null: none
  int code;
  std::vector<std::string> lines;                               // what the log says
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::string kNotUsed = "the installer's own temporary folder is not used: ";

const Row kRows[] = {
    {"CleanMachine",
     json::object(),
     {},
     nullptr,
     0,
     {"7za released to C:\\Windows\\SystemTemp\\Morvane\\Veltris\\install-resources\\7za.dll"}},
    {"MorvaneUsersCanWriteWithAUsersVeltris",
     {{"user_writable_folders", {"C:\\Windows\\SystemTemp\\Morvane"}},
      {"owners", {{"C:\\Windows\\SystemTemp\\Morvane\\Veltris", "User"}}}},
     {{L"C:\\Windows\\SystemTemp\\Morvane\\Veltris\\install-resources\\7za.dll", "the user's library"}},
     nullptr,
     8,
     {kNotUsed + "C:\\Windows\\SystemTemp\\Morvane is not a folder only administrators can change",
      "7za.dll has no place: C:\\Windows\\SystemTemp\\Morvane is not a folder only administrators can change"}},
    {"AFileAtVeltris",
     json::object(),
     {{L"C:\\Windows\\SystemTemp\\Morvane\\Veltris", "a file"}},
     nullptr,
     8,
     {kNotUsed + "a file stands at C:\\Windows\\SystemTemp\\Morvane\\Veltris",
      "7za.dll has no place: a file stands at C:\\Windows\\SystemTemp\\Morvane\\Veltris"}},
    {"SystemTempUsersCanWrite",
     {{"user_writable_folders", {"C:\\Windows\\SystemTemp"}}},
     {{L"C:\\Windows\\SystemTemp\\Morvane\\Veltris\\install-resources\\7za.dll", "the user's library"}},
     nullptr,
     8,
     {"the system's temporary folder C:\\Windows\\SystemTemp is not a folder only administrators can change: not "
      "used: the installer has no temporary folder of its own",
      "7za.dll has no place: the system's temporary folder C:\\Windows\\SystemTemp is not a folder only "
      "administrators can change"}},
    // A failure after the engine library was written: the end still takes
    // away what the run made.
    {"TheEngineSetupFails",
     json::object(),
     {},
     "exit=3\n",
     3,
     {"7za released to C:\\Windows\\SystemTemp\\Morvane\\Veltris\\install-resources\\7za.dll"}},
};

class OwnTempRunTest : public ::testing::TestWithParam<Row> {};

TEST_P(OwnTempRunTest, NothingOfTheUsersIsUsedAndTheEndLeavesNothingTheRunMade) {
  const Row& row = GetParam();
  testsupport::InstallTrial t(Machine());
  t.machine().Update([&row](json& j) { j.merge_patch(row.staged); });
  for (const auto& [path, bytes] : row.files) t.machine().WriteFile(path, bytes);
  if (row.setup_stage != nullptr) {
    fs::create_directories(t.machine().root() / "setup_stage");
    std::ofstream(t.machine().root() / "setup_stage" / "ZynEngine") << row.setup_stage;
  }
  fs::create_directories(t.Host(kSystemTemp));
  const racetest::Picture before = racetest::Take(t.Host(kSystemTemp));

  EXPECT_EQ(t.Run({"--engine-type=1"}), row.code) << t.Log();
  for (const std::string& line : row.lines) EXPECT_TRUE(t.Logged(line)) << line << "\n" << t.Log();
  // Nothing of the user's written or removed, nothing of the run's left.
  EXPECT_EQ(racetest::Take(t.Host(kSystemTemp)), before);
  if (row.files.empty()) {
    EXPECT_FALSE(fs::exists(t.Host(kMorvane))) << "the run made it";
  }
  for (const auto& [path, bytes] : row.files) EXPECT_EQ(t.machine().ReadFile(path), bytes);
}

INSTANTIATE_TEST_SUITE_P(Ways, OwnTempRunTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace owntemprun
