// The installer's command line: split by Windows' rules, read by the option
// parser and applied to the configuration. The input is the UTF-8 text of
// the whole command line.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/text.h"
#include "src/config/global_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring line = platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  // A command line ends at its terminator.
  if (auto nul = line.find(L'\0'); nul != std::wstring::npos) line.resize(nul);
  std::vector<std::wstring> args = platform::SplitCommandLine(line);
  // Joining the arguments gives a line that splits into the same ones (a
  // program name cannot hold a double quote or a tab).
  if (!line.empty() && !args.empty() && !args[0].empty() && args[0].find_first_of(L"\"\t") == std::wstring::npos) {
    if (platform::SplitCommandLine(platform::BuildCommandLine(args)) != args) __builtin_trap();
  }
  GConfig config(args);
  config.ParseCmd();
  config.ParseRecommendId();
  return 0;
}
