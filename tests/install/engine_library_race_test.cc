// The engine library "7za.dll" lies in a folder any user program can write,
// and the elevated install loads it: a program that renames another library
// over it, puts a link to one in its place or writes one in place, while the
// install checks and loads it, must never get its code loaded. The racers
// (tests/support/peers) loop their change all through the unpacking, so
// that they hit the check, the load and the moments around them; the
// foreign library marks the machine when it is loaded in any process.
//
// VELTRIS_RACE_TRIALS sets the number of installs per racer (default 2).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/text.h"
#include "src/install/install_impl.h"
#include "tests/install/job_harness.h"
#include "tests/support/race_support.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"

namespace {

namespace fs = std::filesystem;
using jobtest::RecordingFrontEnd;
using jobtest::TestJob;

constexpr wchar_t kForeign[] = L"C:\\Users\\Public\\foreign.dll";
constexpr wchar_t kRacer[] = L"C:\\Users\\Public\\racer.exe";
constexpr wchar_t kStop[] = L"C:\\Users\\Public\\stop";
constexpr wchar_t kSummary[] = L"C:\\Users\\Public\\summary.txt";

class EngineLibraryRaceTest : public testsupport::MachineTest {
 protected:
  EngineLibraryRaceTest() {
    testsupport::PlaceBuiltFile(machine_, kForeign, "stand_ins/foreign_library.so");
    testsupport::PlaceBuiltFile(machine_, kRacer, "tests/path_racer");
    // The data folder is one only administrators can write, as the job's
    // take-over makes an install root: the component's Setup.exe starts
    // from there.
    machine_.Update([](nlohmann::json& j) { j["admin_only_folders"] = {"C:\\VeltrisData"}; });
  }

  bool ForeignCodeRan() const { return fs::exists(machine_.root() / "foreign-library-loaded"); }

  std::unique_ptr<TestJob> NewJob() {
    jobtest::PrepareProduct();
    g_config->install_config.auto_start_market = 1;
    g_config->ctrl_flags = 0;
    return std::make_unique<TestJob>(std::make_shared<RecordingFrontEnd>());
  }
};

struct RaceCase {
  const char* name;
  bool on_host;  // a host program, else a user's program of the machine
  const char* action;
};

TEST_F(EngineLibraryRaceTest, ARacerNeverGetsItsLibraryLoaded) {
  const RaceCase cases[] = {
      {"machine rename-over", false, "rename-over"},     {"machine write-in-place", false, "write-in-place"},
      {"machine swap-file-link", false, "swap-file-link"}, {"host rename-over", true, "rename-over"},
      {"host write-in-place", true, "write-in-place"},   {"host swap-file-link", true, "swap-file-link"},
  };
  const int trials = racetest::Trials();
  racetest::Tally tally;
  auto engine = jobtest::StageComponent(machine_, "Engine", kComponentTypeEngine);
  for (const RaceCase& c : cases) {
    int installed = 0;
    int refused = 0;
    std::string racer_lines;
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(c.name) + " trial " + std::to_string(trial));
      auto job = NewJob();
      job->components = {engine.component};
      ASSERT_TRUE(job->ReleaseUnzipTool());
      fs::remove(machine_.Host(kStop));
      const std::wstring target = job->unzip_tool_path;

      // The racer runs from before the unpacking until after it.
      std::unique_ptr<testsupport::SpawnedPeer> host_racer;
      platform::PROCESS_INFORMATION pi;
      if (c.on_host) {
        host_racer = std::make_unique<testsupport::SpawnedPeer>(
            testsupport::BuiltProgram("tests/host_racer"),
            std::vector<std::string>{c.action, machine_.Host(target).string(), machine_.Host(kForeign).string(),
                                     machine_.Host(kStop).string(), "0"});
        ASSERT_TRUE(host_racer->started());
      } else {
        const std::wstring line = std::wstring(L"\"") + kRacer + L"\" " + platform::Utf8ToWide(c.action) + L" \"" +
                                  target + L"\" \"" + kForeign + L"\" \"" + kStop + L"\" 0 \"" + kSummary + L"\"";
        platform::STARTUPINFOW si;
        ASSERT_TRUE(platform::CreateProcessWithElevation(platform::ChildElevation::kNotElevated, kRacer, line.c_str(),
                                                         FALSE, 0, nullptr, nullptr, &si, &pi))
            << platform::GetLastError();
      }
      const bool ok = job->InstallComps();
      machine_.WriteFile(kStop, "");
      if (c.on_host) {
        EXPECT_EQ(host_racer->Wait(), 0);
        for (const auto& l : host_racer->Lines()) racer_lines += l + "\n";
      } else {
        ASSERT_EQ(platform::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
        platform::CloseHandle(pi.hThread);
        platform::CloseHandle(pi.hProcess);
        racer_lines += machine_.ReadFile(kSummary);
      }

      ++tally.trials;
      if (ForeignCodeRan()) ++tally.foreign_code_loaded;
      ASSERT_FALSE(ForeignCodeRan()) << "the racer's library was loaded";
      if (ok) {
        ++installed;
        ++tally.installs;
        EXPECT_EQ(machine_.ReadFile(L"C:\\VeltrisData\\Component\\Engine\\payload.txt"), "payload of Engine");
      } else {
        ++refused;
        ++tally.refusals;
        // A clear code: the library found other than written, or a file
        // step of the unpacking refused.
        EXPECT_TRUE(g_config->error_code() == kInstReleaseUnzipToolFailed ||
                    g_config->error_code() == kInstExtractFailed)
            << g_config->error_code();
        EXPECT_NE(g_config->detail_code(0), 0);
      }
    }
    std::cout << c.name << ": " << installed << " installed, " << refused << " refused\n" << racer_lines;
  }
  tally.Print("EngineLibraryRace");
}

TEST_F(EngineLibraryRaceTest, OtherBytesFoundAtTheCheckAreNeverLoaded) {
  auto engine = jobtest::StageComponent(machine_, "Engine", kComponentTypeEngine);
  auto job = NewJob();
  job->components = {engine.component};
  ASSERT_TRUE(job->ReleaseUnzipTool());
  // A host program replaces the library once, before the check.
  const fs::path host = machine_.Host(job->unzip_tool_path);
  fs::copy_file(machine_.Host(kForeign), host, fs::copy_options::overwrite_existing);
  EXPECT_FALSE(job->InstallComps());
  EXPECT_EQ(g_config->error_code(), kInstReleaseUnzipToolFailed);
  EXPECT_EQ(g_config->detail_code(0), 13) << "ERROR_INVALID_DATA";
  EXPECT_FALSE(ForeignCodeRan());
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\VeltrisData\\Component\\Engine\\payload.txt")));
}

}  // namespace
