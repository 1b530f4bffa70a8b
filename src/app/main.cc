// The installer's entry: the program on top of the install pipeline and the
// front ends.
#include "platform/module.h"
#include "platform/process.h"
#include "src/app/entry.h"
#include "src/app/front_end_maker.h"
#include "src/config/global_config.h"

int main(int /*argc*/, char** /*argv*/) {
  SetFrontEndMaker(MakeFrontEnd);
  SetOtherInstallerNotice(ShowOtherInstallerBox);
  const int code = WinMain(platform::GetModuleHandleW(nullptr));
  // The detached environment-report thread gets a bounded wait; the process
  // then ends without running static destructors under it.
  WaitEnvironmentReportThread(2000);
  platform::ExitProcess(static_cast<UINT>(code));
}
