/*
 * Passes the sign-extended state to the shared instance's probe-value writer and returns its
 * result.
 */
#include "common/probes/vt_state.h"

#include "common/env/multi_inst.h"

namespace param {

bool SaveVtState(std::int32_t state) {
  const std::uint64_t widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(state));
  return MultiInst::Instance().WriteProbeValue(L"VtState", widened);
}

}  // namespace param
