// What the host's /proc tells of processes and of the processor's time.
// Internal to the layer.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace platform {

// Fields of /proc/<pid>/stat after the command name: [0] is the state (field
// 3), [19] the start time in clock ticks since boot (field 22). Empty when
// the process does not exist.
std::vector<std::string> StatFields(pid_t pid);

// Clock ticks (of /proc) as 100-ns units.
ULONGLONG TicksTo100ns(unsigned long long ticks);

}  // namespace platform
