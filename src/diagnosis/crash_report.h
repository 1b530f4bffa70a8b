// The installer's crash filter: an exception that no thread handles is
// reported as the event "installer_crash" (a first report at once with the
// code, a second with the faulting module and up to eight stack frames),
// written to the process log, given two seconds to leave, and then handed
// back to the system, which ends the process with the exception's code.
#pragma once

#include <string>

#include "platform/crash.h"

namespace crash {

// The module that holds an address: its file name and load address.
struct ModuleInfo {
  std::string name = "Unknown";
  const void* base = nullptr;
};

// {"Unknown", null} when no module holds the address; a null base when the
// module's information cannot be read.
ModuleInfo ModuleOfAddress(const void* address);

}  // namespace crash

// The process's unhandled-exception filter (start-up installs it once).
LONG InstallerCrashFilter(platform::EXCEPTION_POINTERS* exception_pointers);

// Reports the crash, logs it, waits 2000 ms (machine time) and returns
// EXCEPTION_CONTINUE_SEARCH. The report runs once per process: a second
// exception (a fault inside the reporting itself, or another thread's crash
// meanwhile) returns EXCEPTION_CONTINUE_SEARCH at once.
LONG ReportInstallerCrash(platform::EXCEPTION_POINTERS* exception_pointers);
