// The installer's own IPC records: the input is the JSON data of an incoming
// message, read by each record's reader as the message handlers read it.
// A reader may refuse the data with a JSON error; nothing else may happen
// (numbers that fit no integer included).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "src/config/install_codes.h"

namespace {

// Runs one reader; a JSON error is its refusal of the data.
template <typename Reader>
void ReadRefusing(Reader reader, const nlohmann::json& message) {
  try {
    (void)reader(message);
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json message =
      nlohmann::json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, nullptr,
                            false);
  if (message.is_discarded()) return 0;
  (void)QueryStopDownloadFromJson(message);  // never throws: a bad channel id is absent
  ReadRefusing(InstallCtrlFromJson, message);
  ReadRefusing(InstallerAppInstallStateFromJson, message);
  ReadRefusing(InstallerParamsFromJson, message);
  ReadRefusing(CheckEnvironmentResultMessageFromJson, message);
  return 0;
}
