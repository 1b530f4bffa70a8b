// vpath: where a Windows path of the machine that VELTRIS_MACHINE names lies
// on the host.
//
//   vpath host WINDOWS_PATH
//
// Each %NAME% is first replaced as the machine's Windows environment answers
// it (%TEMP%, %USERPROFILE%, %LOCALAPPDATA%, ...: the staged user's folders),
// then the host path is printed on one line. Nothing needs to exist there.
// Exit codes: 0 printed, 1 the path has no host path (a UNC path, a missing
// drive, a name Windows forbids), 2 bad arguments.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "host") != 0) {
    std::fprintf(stderr, "usage: vpath host WINDOWS_PATH\n");
    return 2;
  }
  const std::wstring path = platform::ExpandEnvironmentText(platform::Utf8ToWide(argv[2]));
  auto host = platform::HostPath(path);
  if (!host) {
    std::fprintf(stderr, "vpath: no host path for %s\n", platform::WideToUtf8(path).c_str());
    return 1;
  }
  std::printf("%s\n", host->c_str());
  return 0;
}
