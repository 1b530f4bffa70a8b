// Host files as the tests read them back: a file's bytes, and the entries of
// a journal that holds one JSON object a line (what the stand-ins and the
// machine's peers write).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// The whole content of the host file `path`; empty when it cannot be read.
std::string Slurp(const std::filesystem::path& path);

// The JSON objects of the journal at `path`, oldest first; none when it
// cannot be read. A line that is no JSON object (one still being written) is
// passed over.
std::vector<nlohmann::json> JsonLines(const std::filesystem::path& path);

}  // namespace testsupport
