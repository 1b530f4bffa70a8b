// The installer's entry.
#include "boot/entry.h"
#include "global_config.h"
#include "platform/module.h"
#include "platform/process.h"

int main(int /*argc*/, char** /*argv*/) {
  const int code = WinMain(platform::GetModuleHandleW(nullptr));
  // The detached environment-report thread gets a bounded wait; the process
  // then ends without running static destructors under it.
  WaitEnvironmentReportThread(2000);
  platform::ExitProcess(static_cast<UINT>(code));
}
