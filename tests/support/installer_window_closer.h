// For runs of the real installer that test what happens around its window
// (start-up, reports, crashes): while it lives, the installer window (class
// "veltris_install") is closed as soon as it shows and the quit confirmed, as
// a person who only started the program would.
#pragma once

#include <atomic>
#include <thread>

#include "tests/support/temp_machine.h"

namespace testsupport {

class InstallerWindowCloser {
 public:
  explicit InstallerWindowCloser(TempMachine& machine);
  ~InstallerWindowCloser();
  InstallerWindowCloser(const InstallerWindowCloser&) = delete;
  InstallerWindowCloser& operator=(const InstallerWindowCloser&) = delete;

 private:
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace testsupport
