#include "common/probes/vt_state.h"

#include <string>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"

namespace param {

bool SaveVtState(std::int32_t state) {
  const std::wstring key = MultiInst::Instance().product_key();
  if (key.empty()) return false;  // no product environment yet: nowhere to write
  const std::uint64_t widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(state));
  return RegWriteQword(HKEY_LOCAL_MACHINE, key, L"VtState", widened);
}

}  // namespace param
