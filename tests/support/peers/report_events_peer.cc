// A second process for the report-event tests: runs the scenario
// REPORT_EVENTS_PEER names and exits; its arguments are the command line
// that "winmain" runs the program with.
//
//   install   reports the install events through the report queue
//             (PEER_SDK set: the SDK page's configuration)
//   window    reports the window events
//   winmain   runs WinMain as the program does: "exit <code>"
//   flush     uploads what earlier runs left in the store: "left <rows>"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/env/multi_inst.h"
#include "platform/module.h"
#include "report/lumvar_client.h"
#include "report/transport_mgr.h"
#include "src/app/entry.h"
#include "src/config/global_config.h"
#include "src/config/install_codes.h"
#include "src/report/install_report.h"
#include "src/report/report_params.h"
#include "src/report/reporter.h"
#include "src/report/window_report.h"
#include "tests/support/report_store.h"

namespace {

void StartQueue() {
  LumvarConfig config;
  config.app_key = "EVENTSKEY";
  config.stop_wait_ms = 3000000;  // 30 s real at the test machine's scale: time to drain under load
  veltris_report::Reporter::Instance().Init(config, {}, {});
}

void StopQueue() {
  veltris_report::Reporter::Instance().Stop();
  TransportMgr::Instance().Stop();
}

void SetConfig(bool sdk_variant) {
  GConfig& c = *g_config;
  c.install_config.app_id = "com.game";
  c.install_config.app_type = 3;
  c.install_config.channel_id = 2001;
  c.install_config.build_id = 77;
  c.install_config.version = "2.0.1.0";
  c.install_json_copy = R"({"channel_id":2001})";
  c.SetExperimentId("exp9");
  c.sdk_product = sdk_variant ? "Tolvern" : "";
  c.engine_type = 5;
  c.from_code = 9;
  c.ctrl_flags = sdk_variant ? 6 : 1;
  c.use_outer_resource = sdk_variant;
  c.install_ui = sdk_variant ? 1 : 0;
  c.set_error_code(2);
  for (int i = 0; i < 4; ++i) c.set_detail_code(i, 11 + i);
  c.set_error_message(0, "https://cdn/x.7z");
  c.set_error_message(1, "md5");
  c.set_error_message(2, "");
  c.set_current_component("engine");
  c.set_elapsed_time(123456789);
}

void SendInstallEvents() {
  SetConfig(std::getenv("PEER_SDK") != nullptr);
  StartQueue();
  ReportInstallerStage(1, true, 2, 0);
  ReportInstallerStage(1, false, 2, 1500);
  ReportDownloadComplete(700);
  ReportInstallComplete(800);
  ReportInstallerFailed(kStateDownloading);
  ReportInstallerCanceled(kStateInstalling);
  ReportLaunchStore(true, "veltris://open");
  ReportEngineInstallFailed("extract error");
  ReportInstallToDisk("D:\\Veltris", true, false, true, "com.game", "1024");
  ReportUpdateEnd(2);
  ReportUpdateException(3);
  ReportParams error = {{"appid", "mine"}, {"extra", "e"}};
  ReportError(error);
  StopQueue();
}

void SendWindowEvents() {
  SetConfig(true);
  g_config->authorize_option = true;
  g_config->install_config.create_desktop_link = 0;
  StartQueue();
  ReportCardExposure({"install_start_card", true});  // the SDK page
  ReportCardExposure({"installing_card", false});
  g_config->install_ui = 0;
  ReportInstallingCard(true);
  ReportInstallingCard(false);
  ReportCustomInstallCard(true);
  ReportInstallStartCard(true, false);
  ReportFeedbackTipCard(true, "install_feedback_tip_card", "installing_card");
  ReportFeedbackTipCard(false, "install_failed_card", "installing_card");
  ReportParams confirm, cancel, legacy;
  ReportQuitInstallCard("quit_install_card", "installing_card", "confirm_btn", confirm);
  ReportQuitInstallCard("quit_install_card", "installing_card", "cancel_btn", cancel);
  ReportLegacyClick("install_start_card", "install_btn", true, legacy);
  StopQueue();
}

// WinMain as the program runs it: start-up sets up the report parameters,
// the queue and the SDK itself.
void RunWinMain() {
  const int code = WinMain(platform::GetModuleHandleW(nullptr));
  WaitEnvironmentReportThread(2000);
  std::printf("exit %d\n", code);
  std::fflush(stdout);
}

// The SDK with the program's configuration and a long stop wait: uploads
// what earlier runs left in the store (a run's stop waits only 1000 ms of the
// machine's clock, 10 ms at the test machines' scale).
void FlushStore() {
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
  std::fflush(stdout);
}

}  // namespace

int main() {
  const char* scenario = std::getenv("REPORT_EVENTS_PEER");
  if (scenario == nullptr) return 2;
  const std::string name = scenario;
  if (name == "install") SendInstallEvents();
  if (name == "window") SendWindowEvents();
  if (name == "winmain") RunWinMain();
  if (name == "flush") FlushStore();
  return 0;
}

