// A second process for the virtualization-probe tests: runs one step as
// another process of the same machine and exits. The step is the first
// argument.
//
//   open_device   opens "\\.\InfoDriver": "opened" or "missing"
//   probe         runs the driver probe: its result
#include <cstdio>
#include <string>

#include "common/env/multi_inst.h"
#include "common/probes/vt_driver_probe.h"
#include "platform/files.h"
#include "platform/handles.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
  const std::string name = argv[1];
  if (name == "open_device") {
    HANDLE device = platform::CreateFileW(L"\\\\.\\InfoDriver", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
    std::printf("%s\n", device != INVALID_HANDLE_VALUE ? "opened" : "missing");
    if (device != INVALID_HANDLE_VALUE) platform::CloseHandle(device);
  } else if (name == "probe") {
    VtProbeState probe;
    std::printf("%d\n", ProbeVtDriver(probe));
  } else {
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
