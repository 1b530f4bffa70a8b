// A second process for the report-parameter tests: facts computed once per
// process get a fresh process. The scenario is the first argument; it prints
// one line.
//
//   probe   records the Hyper-V and virtualization state: "ready <0|1>" (the
//           graphics probe's readiness)
//   cpu     "cpu <the special instructions of the processor>"
#include <cstdio>
#include <string>

#include "common/env/multi_inst.h"
#include "common/probes/graphic_info.h"
#include "src/report/report_params.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  MultiInst::Instance().Init(L"Veltris");
  const std::string name = argv[1];
  if (name == "probe") {
    param::ProbeHyperVAndVt();
    std::printf("ready %d\n", GraphicInfoDetector::Instance().ready() ? 1 : 0);
  } else if (name == "cpu") {
    std::printf("cpu %s\n", param::GetCpuSpecialInstruction().c_str());
  }
  std::fflush(stdout);
  return 0;
}
