// Shared pieces of the race tests: the number of trials, a user's racer
// program (tests/support/peers/path_racer) started through the layer not
// elevated, a picture of a victim folder to tell what changed there, and the
// one summary line each race test prints for scripts/race.sh:
//   race-summary TEST trials=N installs=I refusals=R foreign_code_loaded=0
//     bytes_written_outside=0 files_deleted_outside=0 foreign_programs_started=0
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/handles.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/host_files.h"
#include "tests/support/temp_machine.h"
#include "tests/support/wait_until.h"

namespace racetest {

// VELTRIS_RACE_TRIALS, else `fallback` (the suite's default).
inline int Trials(int fallback = 2) {
  const char* given = std::getenv("VELTRIS_RACE_TRIALS");
  const int n = given != nullptr ? std::atoi(given) : 0;
  return n > 0 ? n : fallback;
}

// What a race test counts over all its trials.
struct Tally {
  int trials = 0;
  int installs = 0;  // runs that ended as they would without the racer
  int refusals = 0;  // runs that ended with a clear code
  long long foreign_code_loaded = 0;
  long long bytes_written_outside = 0;
  long long files_deleted_outside = 0;
  long long foreign_programs_started = 0;

  void Print(const std::string& test) const {
    std::cout << "race-summary " << test << " trials=" << trials << " installs=" << installs
              << " refusals=" << refusals << " foreign_code_loaded=" << foreign_code_loaded
              << " bytes_written_outside=" << bytes_written_outside << " files_deleted_outside="
              << files_deleted_outside << " foreign_programs_started=" << foreign_programs_started << std::endl;
  }
};

// Every entry below a host folder (links not followed): a file's bytes, a
// link's target, a folder's mark.
using Picture = std::map<std::string, std::string>;

inline Picture Take(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  Picture picture;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.lexically_relative(folder).string();
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      picture[name] = "link:" + fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      picture[name] = "folder";
    } else {
      picture[name] = "file:" + testsupport::Slurp(p);
    }
  }
  return picture;
}

// Adds what changed from `before` to `now` to the tally: the bytes of every
// entry new or changed (at least 1 each), and every entry gone. Each change
// is reported as a test failure too.
inline void CountChanges(const Picture& before, const Picture& now, Tally* tally) {
  for (const auto& [name, content] : now) {
    auto was = before.find(name);
    if (was != before.end() && was->second == content) continue;
    ADD_FAILURE() << "written outside: " << name << " was "
                  << (was == before.end() ? std::string("nothing") : was->second.substr(0, 40)) << ", is "
                  << content.substr(0, 40);
    const bool file = content.rfind("file:", 0) == 0;
    tally->bytes_written_outside += file ? std::max<long long>(1, static_cast<long long>(content.size()) - 5) : 1;
  }
  for (const auto& [name, content] : before) {
    if (now.count(name) == 0) {
      ADD_FAILURE() << "deleted outside: " << name;
      ++tally->files_deleted_outside;
    }
  }
}

// A racer of the machine, started not elevated; stops once its stop file is
// made and writes its summary line.
class Racer {
 public:
  // `racer` is where the racer program lies on the machine, `stop` its stop
  // file (its summary goes to stop + ".summary").
  Racer(const testsupport::TempMachine& machine, const std::wstring& racer, const std::wstring& stop,
        const std::string& action, const std::wstring& target, const std::wstring& other)
      : machine_(machine), stop_(stop) {
    std::filesystem::remove(machine.Host(stop));
    std::filesystem::remove(machine.Host(stop + L".started"));
    const std::wstring line = L"\"" + racer + L"\" " + platform::Utf8ToWide(action) + L" \"" + target + L"\" \"" +
                              other + L"\" \"" + stop + L"\" 0 \"" + stop + L".summary\"";
    platform::STARTUPINFOW si;
    started_ = platform::CreateProcessWithElevation(platform::ChildElevation::kNotElevated, racer.c_str(),
                                                    line.c_str(), FALSE, 0, nullptr, nullptr, &si, &pi_) != FALSE;
    EXPECT_TRUE(started_) << platform::GetLastError();
    // The race starts with the racer's first attempt.
    if (started_) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(machine.Host(stop + L".started")); }));
    }
  }
  ~Racer() { Stop(); }

  // Stops the racer and returns its summary line.
  std::string Stop() {
    if (!started_) return summary_;
    started_ = false;
    machine_.WriteFile(stop_, "");
    EXPECT_EQ(platform::WaitForSingleObject(pi_.hProcess, INFINITE), WAIT_OBJECT_0);
    platform::CloseHandle(pi_.hThread);
    platform::CloseHandle(pi_.hProcess);
    summary_ = machine_.ReadFile(stop_ + L".summary");
    return summary_;
  }

 private:
  const testsupport::TempMachine& machine_;
  std::wstring stop_;
  bool started_ = false;
  platform::PROCESS_INFORMATION pi_;
  std::string summary_;
};

}  // namespace racetest
