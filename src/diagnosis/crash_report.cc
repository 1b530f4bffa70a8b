/*
 * Builds the installer's crash report from the exception record and a short stack capture.
 * ModuleOfAddress maps each address to its module's file name and load address.
 * ReportInstallerCrash sends two reports of the same event, the first before any module lookup,
 * then logs and sleeps before letting the exception continue. The atomic flag makes the first
 * caller the only reporter.
 */
#include "src/diagnosis/crash_report.h"

#include <atomic>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "base/logger.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/process.h"
#include "src/report/reporter.h"

namespace {

// The crash lines name their function as the filter's own lambda did.
#define CRASH_LOG(format, ...) \
  ::LogCall(FMT_STRING(format), ::LogThreadId(), ::LogLocation{__FILE__, __LINE__, "operator ()"})(__VA_ARGS__)

// Capture skips no frames, so the first frames recorded belong to this reporting code.
constexpr DWORD kMaxFrames = 8;
constexpr DWORD kLeaveTimeMs = 2000;

// Set by the first crash report of the process; never cleared.
std::atomic<bool> g_crash_reported{false};

}  // namespace

namespace crash {

ModuleInfo ModuleOfAddress(const void* address) {
  ModuleInfo info;
  HMODULE module = nullptr;
  // FROM_ADDRESS treats the pointer as an address inside a module, and UNCHANGED_REFCOUNT takes no
  // reference, so nothing needs releasing.
  if (!platform::GetModuleHandleExW(
          platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const wchar_t*>(address), &module)) {
    return info;
  }
  char path[MAX_PATH] = {};
  if (platform::GetModuleFileNameA(module, path, MAX_PATH) == 0) return info;
  std::string text(path);
  const std::size_t slash = text.find_last_of("\\/");
  info.name = slash == std::string::npos ? text : text.substr(slash + 1);
  platform::MODULEINFO module_info;
  // If this fails, the file name is kept but base stays null.
  if (platform::K32GetModuleInformation(platform::GetCurrentProcess(), module, &module_info, sizeof(module_info))) {
    info.base = module_info.lpBaseOfDll;
  }
  return info;
}

}  // namespace crash

LONG ReportInstallerCrash(platform::EXCEPTION_POINTERS* exception_pointers) {
  // One report per process: an exception raised while reporting (or on
  // another thread meanwhile) goes straight on to the system.
  if (g_crash_reported.exchange(true)) return platform::EXCEPTION_CONTINUE_SEARCH;

  DWORD code = 0;
  const void* address = nullptr;
  if (exception_pointers != nullptr && exception_pointers->ExceptionRecord != nullptr) {
    code = exception_pointers->ExceptionRecord->ExceptionCode;
    address = exception_pointers->ExceptionRecord->ExceptionAddress;
  }
  void* frames[kMaxFrames] = {};
  // captured can be fewer than eight when the stack is shallower.
  const WORD captured = platform::RtlCaptureStackBackTrace(0, kMaxFrames, frames, nullptr);

  std::map<std::string, std::string> params = {{"code", std::to_string(code)}, {"type", "0"}};
  // This first report goes out before any module lookup. If a lookup faults, the exchange above
  // stops a second pass, and this report stands.
  veltris_report::Reporter::Instance().Report("installer_crash", params);

  CRASH_LOG("Crash detected! Code: 0x{:X}, Address: {:p}", code, address);
  const crash::ModuleInfo module = crash::ModuleOfAddress(address);
  CRASH_LOG("Module: {} Base: {}", module.name, module.base);
  params["type"] = "1";
  // Holds module name, base and faulting address, for example
  // "app.dll|0x7ff612300000|0x7ff612345678".
  params["extra_code"] = fmt::format("{}|{:p}|{:p}", module.name, module.base, address);

  CRASH_LOG("frames {}", captured);
  for (DWORD i = 0; i < captured && i < kMaxFrames; ++i) {
    const crash::ModuleInfo frame = crash::ModuleOfAddress(frames[i]);
    CRASH_LOG("[{}] {} {:p} {:p}", i, frame.name, frame.base, static_cast<const void*>(frames[i]));
    // Example: a frame at 0x7ff612345678 in a module based at 0x7ff612300000 gives offset 0x45678,
    // written as 284280. With a null base, the offset is the raw address.
    const auto offset = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(frames[i]) -
                                                   reinterpret_cast<std::uintptr_t>(frame.base));
    // Keys run from detail_code_0 to detail_code_7 at most.
    params["detail_code_" + std::to_string(i)] = fmt::format("{}|{}", frame.name, offset);
  }
  veltris_report::Reporter::Instance().Report("installer_crash", params);

  // Time for the report queue's worker and the report SDK to send.
  platform::Sleep(kLeaveTimeMs);
  // Passes the exception on to the next handler and then to the system.
  return platform::EXCEPTION_CONTINUE_SEARCH;
}

LONG InstallerCrashFilter(platform::EXCEPTION_POINTERS* exception_pointers) {
  return ReportInstallerCrash(exception_pointers);
}
