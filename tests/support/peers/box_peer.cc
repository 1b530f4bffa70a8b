// A second process for the dialog tests: shows one of the installer's
// dialogs with the program's skin (its resource ZIPRES 102), reporting
// through the report queue, and prints "result <n>" once it is answered.
//
//   box_peer message CARD PAGE TITLE CONTENT CONFIRM CANCEL
//   box_peer feedback SOURCE_CARD
//
// BOX_SDK_PRODUCT and BOX_DISPLAY_NAME set GConfig's sdk_product and display
// name.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/hex_text.h"
#include "common/env/multi_inst.h"
#include "kit/paint_manager_ui.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "report/transport_mgr.h"
#include "src/config/global_config.h"
#include "src/diagnosis/diagnosis.h"
#include "src/report/reporter.h"
#include "src/ui/feedback_tip_box.h"
#include "src/ui/tiny_message_box.h"

namespace {

bool LoadSkin() {
  using platform::kit::CPaintManagerUI;
  HMODULE self = platform::GetModuleHandleW(nullptr);
  CPaintManagerUI::SetInstance(self);
  CPaintManagerUI::SetResourceType(platform::kit::UILIB_ZIPRESOURCE);
  HRSRC found = platform::FindResourceW(self, MAKEINTRESOURCEW(102), L"ZIPRES");
  if (found == nullptr) return false;
  const void* data = platform::LockResource(platform::LoadResource(self, found));
  return data != nullptr && CPaintManagerUI::SetResourceZip(data, platform::SizeofResource(self, found));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string kind = argv[1];
  MultiInst::Instance().Init(L"Veltris");
  if (const char* sdk = std::getenv("BOX_SDK_PRODUCT")) g_config->sdk_product = sdk;
  if (const char* name = std::getenv("BOX_DISPLAY_NAME")) g_config->install_config.display_name = name;
  if (!LoadSkin()) {
    std::printf("no skin\n");
    return 3;
  }
  LumvarConfig config;
  config.app_key = "BOXKEY";
  config.stop_wait_ms = 3000000;  // 30 s real at the test machine's scale
  veltris_report::Reporter::Instance().Init(config, {}, {});

  UINT result = 0;
  if (kind == "message" && argc == 8) {
    result = TinyMessageBox::Show(nullptr, argv[2], argv[3], Utf8ToWide(argv[4]), Utf8ToWide(argv[5]),
                                  DefaultGroupConfig(), Utf8ToWide(argv[6]), Utf8ToWide(argv[7]));
  } else if (kind == "feedback" && argc == 3) {
    result = FeedbackTipBox::Show(nullptr, argv[2], DefaultGroupConfig());
  } else {
    return 2;
  }
  std::printf("result %u\n", result);
  std::fflush(stdout);
  WaitDiagnosisJobs(INFINITE);
  veltris_report::Reporter::Instance().Stop();
  TransportMgr::Instance().Stop();
  return 0;
}
