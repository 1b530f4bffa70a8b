// A second process for the diagnosis tests; its argument names the scenario:
//   "flush"      the report SDK with the program's configuration sends what
//                earlier runs left in its store, then prints "left N"
//   "clipboard"  opens the machine's clipboard, prints "held" and keeps it
//                open until killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/env/multi_inst.h"
#include "platform/clipboard.h"
#include "report/lumvar_client.h"
#include "report/transport_mgr.h"
#include "src/report/report_params.h"
#include "tests/support/report_store.h"

namespace {

int FlushStore() {
  MultiInst::Instance().Init(L"Veltris");
  LumvarConfig config = param::InitLumvarConfig();
  config.stop_wait_ms = 3000000;
  LumvarClient::InitSDK(config);
  std::size_t left = 0;
  for (int i = 0; i < 3000; ++i) {
    left = reporttest::StoredRows(config.app_key, config.db_path).size();
    if (left == 0) break;
    ::usleep(10000);
  }
  TransportMgr::Instance().Stop();
  std::printf("left %zu\n", left);
  return 0;
}

int HoldClipboard() {
  if (!platform::OpenClipboard(nullptr)) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "";
  int code = 2;
  if (name == "flush") code = FlushStore();
  if (name == "clipboard") code = HoldClipboard();
  std::fflush(stdout);
  return code;
}
