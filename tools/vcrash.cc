// vcrash: the installer's crash filter in a small program, to see what a
// crash leaves behind: the crash lines of its process log
// (%TEMP%\Morvane\Veltris\vcrash.log on the machine) and the two
// "installer_crash" events, which go to the machine's report host.
//
//   vcrash own        a fault in vcrash's own code
//   vcrash nomodule   a jump to an address that no module holds (0x10)
//   vcrash twice      the crash report asked for twice without a fault: one report
//   vcrash inline-fault | queued-fault
//                     a fault inside the reporting itself (in a report
//                     parameter), on the crashing thread or on the report
//                     queue's worker: the process still ends with the crash code
//
// The process ends as Windows ends a crashed program, with the exception code
// (0xC0000005) as its exit code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/hex_text.h"
#include "base/logger.h"
#include "base/user_folders.h"
#include "common/env/multi_inst.h"
#include "platform/clock.h"
#include "platform/crash.h"
#include "report/lumvar_client.h"
#include "report/transport_mgr.h"
#include "src/diagnosis/crash_report.h"
#include "src/report/report_params.h"
#include "src/report/reporter.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: vcrash own | nomodule | twice | inline-fault | queued-fault\n");
  return 2;
}

// Real faults, not caught earlier by a sanitizer's checks.
__attribute__((noinline, no_sanitize("undefined"))) void FaultHere() {
  volatile std::uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
}

__attribute__((noinline, no_sanitize("undefined"))) void JumpNowhere() {
  using Function = void (*)();
  volatile std::uintptr_t address = 0x10;
  reinterpret_cast<Function>(address)();
}

void StartReporting(bool faulting_parameter) {
  LumvarConfig config = param::InitLumvarConfig();
  LumvarClient::Getters getters;
  if (faulting_parameter) {
    getters["fault"] = [] {
      FaultHere();
      return std::string();
    };
  }
  veltris_report::Reporter::Instance().Init(config, {{"harness", "vcrash"}}, getters);
}

void Stop() {
  veltris_report::Reporter::Instance().Stop();
  TransportMgr::Instance().Stop();
  Logger::Instance().Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Usage();
  const std::string mode = argv[1];
  MultiInst::Instance().Init(L"Veltris");
  Logger::Instance().Init("vcrash", std::ios::app, LogTempPath(), kProductTempFolder);
  std::printf("log %s\n", WideToUtf8(Logger::Instance().path()).c_str());
  std::fflush(stdout);
  const bool faulting = mode == "inline-fault" || mode == "queued-fault";
  StartReporting(faulting);
  // Reports from here on are handed over on the reporting thread.
  if (mode == "inline-fault") veltris_report::Reporter::Instance().Stop();
  platform::SetUnhandledExceptionFilter(InstallerCrashFilter);

  if (mode == "own" || faulting) {
    FaultHere();
  } else if (mode == "nomodule") {
    JumpNowhere();
  } else if (mode == "twice") {
    platform::EXCEPTION_RECORD record;
    record.ExceptionCode = platform::EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = reinterpret_cast<void*>(&FaultHere);
    platform::EXCEPTION_POINTERS pointers;
    pointers.ExceptionRecord = &record;
    const LONG first = ReportInstallerCrash(&pointers);
    const LONG second = ReportInstallerCrash(&pointers);
    std::printf("verdicts %d %d\n", static_cast<int>(first), static_cast<int>(second));
    Stop();
    return 0;
  } else {
    return Usage();
  }
  return 1;  // not reached: the fault ends the process
}
