#include "kit/kit_driver.h"

#include <atomic>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/ui_base.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/window_journal.h"
#include "platform/window_system.h"

namespace platform::kit {

BOOL PostClick(HWND hwnd, const std::wstring& control) {
  return PostMessageWithData(hwnd, WM_KIT_DRIVE, 0, 0,
                             nlohmann::json{{"action", "click"}, {"control", WideToUtf8(control)}}.dump());
}

BOOL PostTextInput(HWND hwnd, const std::wstring& control, const std::wstring& text) {
  return PostMessageWithData(
      hwnd, WM_KIT_DRIVE, 0, 0,
      nlohmann::json{{"action", "text"}, {"control", WideToUtf8(control)}, {"text", WideToUtf8(text)}}.dump());
}

namespace {

// Calls `probe` until it gives something or the time is out, waking on
// changes under the machine root (the journal, the window table).
template <typename T>
T WaitUntil(std::chrono::milliseconds timeout, const std::function<T()>& probe) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  MachineChangeWatch watch;
  T found{};
  for (;;) {
    found = probe();
    if (found) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A window's creation writes the journal under the root; the bound keeps
    // a missed event from costing more than a moment.
    watch.Wait(std::min(left, std::chrono::milliseconds(200)));
  }
  return found;
}

}  // namespace

HWND WaitForWindow(const std::wstring& class_name, std::chrono::milliseconds timeout) {
  return WaitUntil<HWND>(timeout, [&] { return FindWindowW(class_name.c_str(), nullptr); });
}

std::optional<nlohmann::json> RequestSnapshot(HWND hwnd, std::chrono::milliseconds timeout) {
  static std::atomic<unsigned> counter{0};
  const std::string token = fmt::format("{}-{}-{}", GetCurrentProcessId(), ++counter,
                                        std::chrono::steady_clock::now().time_since_epoch().count());
  if (!PostMessageWithData(hwnd, WM_KIT_DRIVE, 0, 0, nlohmann::json{{"action", "snapshot"}, {"token", token}}.dump())) {
    return std::nullopt;
  }
  auto snapshot = WaitUntil<std::optional<nlohmann::json>>(timeout, [&]() -> std::optional<nlohmann::json> {
    auto events = ReadWindowJournal();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->value("event", "") == "snapshot" && it->value("token", "") == token) return *it;
    }
    if (!IsWindow(hwnd)) return nlohmann::json();  // gone: stop waiting
    return std::nullopt;
  });
  if (snapshot && snapshot->is_null()) return std::nullopt;
  return snapshot;
}

}  // namespace platform::kit
