// Measures of single processes for the diagnosis text: CPU usage through
// one process-wide sampler per process id, and private memory.
#pragma once

#include <cstdint>
#include <set>

#include "platform/win_types.h"

// The process's share of the machine's CPU time in percent since its
// previous measure; the first measure of a process waits for a second
// sample (250 ms of machine time apart, three attempts at most). -1 when it
// cannot be measured (process id 0, a process that has ended).
std::int32_t ProcessCpuUsage(DWORD process_id);

// Forgets the samplers of every process not in `seen` (nothing when `seen`
// is empty).
void PruneCpuSamplers(const std::set<DWORD>& seen);

// The committed private or image memory of a process that is read-write or
// copy-on-write, in KiB (rounded down).
std::uint64_t PrivateMemoryKiB(HANDLE process);
