/*
 * While it lives, a thread checks every 10 ms for a visible "veltris_install" window and posts it
 * WM_CLOSE, after the machine has been told to answer the quit message box with its confirm
 * button.
 */
#include "tests/support/installer_window_closer.h"

#include <chrono>
#include <set>

#include "platform/window_system.h"

namespace testsupport {

InstallerWindowCloser::InstallerWindowCloser(TempMachine& machine) {
  machine.Update([](nlohmann::json& j) { j["answers"]["message_box"]["veltris_install_messagebox"] = "confirm_btn"; });
  thread_ = std::thread([this] {
    std::set<HWND> closed;
    while (!ended_.load()) {
      HWND hwnd = platform::FindWindowW(L"veltris_install", nullptr);
      if (hwnd != nullptr && closed.count(hwnd) == 0 && platform::IsWindowVisible(hwnd)) {
        platform::PostMessageW(hwnd, WM_CLOSE, 1, 0);
        // Each handle gets one close, however long it stays visible.
        closed.insert(hwnd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

InstallerWindowCloser::~InstallerWindowCloser() {
  ended_.store(true);
  // The thread sees ended_ within one 10 ms sleep, so the join is short.
  if (thread_.joinable()) thread_.join();
}

}  // namespace testsupport
