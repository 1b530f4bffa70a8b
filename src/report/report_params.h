// The common parameters of every analytics event and the report SDK's
// configuration: static parameters worked out once at start-up, volatile
// ones as getters the SDK calls for every event.
#pragma once

#include <cstdint>
#include <string>

#include "report/lumvar_config.h"
#include "src/report/reporter.h"

namespace param {

using StaticParams = veltris_report::Reporter::Params;
using VolatileParams = veltris_report::Reporter::Getters;

// Fills the configuration, builds both parameter maps, starts the report
// queue and the SDK with them, and once per process starts the detached
// thread that records the Hyper-V and virtualization state.
void InitReportParams();

LumvarConfig InitLumvarConfig();
void InitStaticParams(StaticParams& params);
void InitVolatileParams(VolatileParams& getters);
// "q36", "guid", "kuvo40" and "kuvo32".
void InitDraviKuvoGuid(VolatileParams& getters);

// The identifier of a kind (1 win, 2 pc, 3 mobile, 4 old pc), deciphered with
// the report SDK's device id; empty when anything is missing or wrong.
std::string GetOaid(int kind);

// Waits 500 ms, records "HyperVState" and "VtState" (not on Windows 7; not
// after a failed install's rollback removed the product key), then marks the
// graphics information ready.
void ProbeHyperVAndVt();

std::string GetCpuVendorText(int kind);
std::string GetCurrentDpi();
std::string GetScreenInch();
std::string GetResolution();
std::string GetMemoryAvailPhys();
std::string GetCpuSpecialInstruction();
std::string GetQ36();

}  // namespace param
