// Constant tables the program builds before its entry runs: the defaults of
// the store client's switches and of the auto-start switches, the weights of
// the security products, and the default parameter record of the channel
// adapters. None of them changes after it is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

// Store client switches (REG_QWORD values under the store settings key) and
// the value that stands for an absent one.
const std::unordered_map<std::string, std::uint64_t>& StoreSwitchDefaults();

// "AppStoreAutoStartSwitch" and "VeltrisAutoStartSwitch", both 1.
const std::unordered_map<std::string, std::uint64_t>& AutoStartSwitchDefaults();

// Security products by name with their weights, powers of ten, so that the
// sum of the weights of the products found reads one decimal digit each.
const std::unordered_map<std::wstring, std::int32_t>& SecurityProductWeights();

// The default parameter record: of its members only `channel_value` is ever
// read, and it is present and empty.
struct DefaultParams {
  std::optional<std::string> channel_value = std::string();
};

const DefaultParams& GetDefaultParams();
