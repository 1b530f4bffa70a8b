/*
 * Shows a two-line Windows toast through WinToast. The app name and user model id are set, and the
 * kit initialised, once per process under a once flag; later calls reuse the stored result. Each
 * toast gets a handler that ignores every outcome.
 */
#include "src/shell/download_toast.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <mutex>

#include "base/logger.h"
#include "platform/win_toast.h"

namespace system_toast {

// The handler given with every toast; the installer does nothing with a
// toast's outcome.
class WinToastHandler : public WinToastLib::IWinToastHandler {
 public:
  ~WinToastHandler() override = default;
  void toastActivated() const override {}
  void toastActivated(int /*action_index*/) const override {}
  void toastDismissed(WinToastDismissalReason /*state*/) const override {}
  void toastFailed() const override {}
};

}  // namespace system_toast

namespace {

std::once_flag g_toast_once;
// Written only inside call_once, which orders that write before any caller reads it.
bool g_toast_ready = false;

}  // namespace

void ShowToast(const std::wstring& first_line, const std::wstring& second_line) {
  using WinToastLib::WinToast;
  using WinToastLib::WinToastTemplate;
  std::call_once(g_toast_once, [] {
    const std::wstring name = fmt::format(L"{}安装器", L"墨岚舟匣");
    WinToast* kit = WinToast::instance();
    kit->setAppName(name);
    kit->setAppUserModelId(name);
    g_toast_ready = kit->initialize();
  });
  if (!g_toast_ready) {
    LOG("WinToast::initialize fail");
    return;
  }
  WinToastTemplate toast(WinToastTemplate::ImageAndText03);
  toast.setTextField(first_line, WinToastTemplate::FirstLine);
  toast.setTextField(second_line, WinToastTemplate::SecondLine);
  toast.setDuration(WinToastTemplate::Long);
  toast.setAudioOption(WinToastTemplate::Default);
  toast.setAudioPath(L"ms-winsoundevent:Notification.Default");
  // A negative result from showToast means failure and is only logged.
  if (WinToast::instance()->showToast(toast, new system_toast::WinToastHandler()) < 0) LOG("showToast fail");
}
