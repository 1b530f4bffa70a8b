// A test as a run of its own of the installer (tests/support/fresh_run.h),
// for the suites that link the installer's core: the installed state that
// start-up works out once is looked at again, and no environment-check
// result of the store has come yet.
#pragma once

#include "src/config/global_config.h"
#include "src/config/install_notify.h"
#include "tests/support/fresh_run.h"

namespace testsupport {

inline void ForgetInstallerRunAnswers() {
  ForgetRunAnswers();
  ForgetInstalledState();
  ForgetEnvironmentCheck();
}

}  // namespace testsupport
