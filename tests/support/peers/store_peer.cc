// A second process for the store tests: writes rows into a store of the
// machine (VELTRIS_MACHINE) while the test writes too, and prints how many
// writes succeeded.
//   store_peer configs PATH PREFIX COUNT   COUNT records "PREFIX<i>" into a
//                                          "configs" table
//   store_peer states PATH PREFIX COUNT    COUNT install-state rows
// Output: "written N failed M".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/hex_text.h"
#include "common/stores/config_table.h"
#include "common/stores/install_state_store.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: store_peer configs|states PATH PREFIX COUNT\n");
    return 2;
  }
  std::string kind = argv[1];
  std::wstring path = Utf8ToWide(argv[2]);
  std::string prefix = argv[3];
  int count = std::atoi(argv[4]);
  int written = 0;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    std::string key = prefix + std::to_string(i);
    bool ok = false;
    if (kind == "configs") {
      config_table::ConfigTable table(path);
      ok = table.Set(ConfigRecord{key, "{\"i\":" + std::to_string(i) + "}", false, ""});
    } else {
      ok = SaveInstallState(OpenInstallStateDb(path), key, "{\"pkgname\":\"" + key + "\"}");
    }
    (ok ? written : failed)++;
  }
  std::printf("written %d failed %d\n", written, failed);
  return failed == 0 ? 0 : 1;
}
