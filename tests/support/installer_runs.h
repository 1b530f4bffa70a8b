// The real installer on a test machine: placed with its configuration block
// appended, and sent messages over IPC as the product's other processes do.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/support/temp_machine.h"

namespace testsupport {

// Copies the built installer to `where` (a Windows path of the machine)
// and appends `block` as its configuration block (tools/vblock); the host
// path of the placed program.
std::filesystem::path PlaceInstaller(const TempMachine& machine, std::wstring_view where, const nlohmann::json& block);

// Sends one message to the installer's endpoint (kind 10008, or `kind`)
// from a vipc peer; whether the send succeeded.
bool SendToInstaller(int msg, const nlohmann::json& data, int kind = 10008);

}  // namespace testsupport
