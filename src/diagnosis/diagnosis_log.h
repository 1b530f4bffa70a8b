// "diagnosis.log", the text of a diagnosis archive that describes the
// machine, the installed versions and the product's running processes.
#pragma once

#include <cstdint>
#include <string>

// Writes <folder>\diagnosis.log (CR LF lines); when it cannot be created the
// lines are dropped and nothing else changes.
void WriteDiagnosisLog(const std::wstring& folder);

// The machine's CPU usage in percent since the previous call (the first
// call: since the system started); 100 when no time has passed, -1 when the
// system times cannot be read.
std::int32_t SystemCpuUsage();
