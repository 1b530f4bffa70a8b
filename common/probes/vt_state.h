// The stored virtualization state of the machine: "VtState" under the
// product key in HKLM.
#pragma once

#include <cstdint>

namespace param {

// Writes `state` as the REG_QWORD "VtState", widened with its sign (-1 is
// stored with all 64 bits set); returns whether the write succeeded. After
// the rollback of a failed install nothing is written
// (MultiInst::RemoveProductKeys).
bool SaveVtState(std::int32_t state);

}  // namespace param
