// Processes a test started through the layer: each is terminated, waited
// for and its handles closed when the test ends them (or at destruction).
#pragma once

#include <vector>

#include "platform/process.h"

namespace testsupport {

class StartedProcesses {
 public:
  StartedProcesses() = default;
  ~StartedProcesses() { EndAll(); }
  StartedProcesses(const StartedProcesses&) = delete;
  StartedProcesses& operator=(const StartedProcesses&) = delete;

  void Add(const platform::PROCESS_INFORMATION& pi) { started_.push_back(pi); }
  void EndAll() {
    for (auto& pi : started_) {
      platform::TerminateProcess(pi.hProcess, 1);
      platform::WaitForSingleObject(pi.hProcess, INFINITE);
      platform::CloseHandle(pi.hProcess);
      platform::CloseHandle(pi.hThread);
    }
    started_.clear();
  }

 private:
  std::vector<platform::PROCESS_INFORMATION> started_;
};

}  // namespace testsupport
