// A second process for the continue-install tests: with its log and the
// report queue started, it saves a task the count limit refuses and removes
// one, so that both events go to the report SDK and the collector, then
// exits.
#include <ios>

#include "base/logger.h"
#include "base/user_folders.h"
#include "common/env/multi_inst.h"
#include "report/lumvar_config.h"
#include "report/transport_mgr.h"
#include "src/install/continue_install_task.h"
#include "src/report/reporter.h"

int main() {
  MultiInst::Instance().Init(L"Veltris");
  Logger::Instance().Init("continue_peer", std::ios::app, LogTempPath(), L"Morvane\\Veltris");
  LumvarConfig config;
  config.app_key = "CONTINUEKEY";
  config.stop_wait_ms = 3000000;  // 30 s real at the test machine's scale: time to drain under load
  veltris_report::Reporter::Instance().Init(config, {}, {});
  ContinueInstallTask task;
  task.count = 3;
  task.installer_param = R"({"app_id":"com.game"})";
  SaveContinueInstallTaskInfo(task);            // refused: action 2, result 1
  RemoveContinueInstallTask("not json", 1, 4);  // action 1, result 0
  veltris_report::Reporter::Instance().Stop();
  TransportMgr::Instance().Stop();
  Logger::Instance().Shutdown();
  return 0;
}
