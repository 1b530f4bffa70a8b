// Captures the process log of a test: starts the process-wide Logger on the
// test's machine and, on Finish (or when it goes out of scope), stops it and
// reads the file it wrote.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/user_folders.h"
#include "tests/support/temp_machine.h"

namespace testsupport {

class ProcessLog {
 public:
  ProcessLog(const TempMachine& machine, std::string_view name) : machine_(machine) {
    Logger::Instance().Init(name, std::ios::trunc, LogTempPath(), L"Morvane\\Veltris");
    path_ = Logger::Instance().path();
  }
  ~ProcessLog() {
    if (!finished_) Logger::Instance().Shutdown();
  }
  ProcessLog(const ProcessLog&) = delete;
  ProcessLog& operator=(const ProcessLog&) = delete;

  // Stops the logger and returns everything it wrote.
  std::string Finish() {
    if (!finished_) Logger::Instance().Shutdown();
    finished_ = true;
    return machine_.ReadFile(path_);
  }

  // The messages of the lines that `function` wrote, in order.
  static std::vector<std::string> Messages(const std::string& text, std::string_view function) {
    const std::string marker = "][" + std::string(function) + "]: ";
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::size_t at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }

 private:
  const TempMachine& machine_;
  std::wstring path_;
  bool finished_ = false;
};

}  // namespace testsupport
