// The running program's own Windows path (GetModuleFileName of the
// executable).
#pragma once

#include <string>

namespace platform {

// The layer's mapping of the executable's host file when it lies inside the
// machine, else machine.json's "program_path", else
// "C:\Users\<user>\Downloads\<its file name>".
std::wstring ModuleFileName();

}  // namespace platform
