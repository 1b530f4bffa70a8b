/*
 * Sends kit drive requests to a window and waits for what they cause. Each request is a JSON
 * object posted with WM_KIT_DRIVE as the message's data. WaitUntil re-runs a probe until it yields
 * a value or the time runs out, and it wakes on inotify changes under the machine root.
 * WaitForWindow probes the window table. RequestSnapshot tags its request with a token, then
 * searches the window journal for the snapshot event that carries the same token.
 */
#include "platform/kit/kit_driver.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/kit/ui_base.h"
#include "platform/machine.h"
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
  // If inotify cannot be set up, fd stays negative and the loop falls back to sleeping 10 ms
  // between probes.
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd >= 0) ::inotify_add_watch(fd, MachineRoot().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
  T found{};
  for (;;) {
    found = probe();
    if (found) break;
    // The deadline is checked only after a probe, so even a zero timeout probes once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (fd < 0) {
      ::usleep(10000);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // A window's creation writes the journal under the root; the bound keeps
    // a missed event from costing more than a moment.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (r > 0) {
      // The descriptor is non-blocking, so this loop drains every pending event and stops when
      // none is left; the next poll then waits for fresh changes.
      char buf[4096];
      while (::read(fd, buf, sizeof(buf)) > 0) {
      }
    }
  }
  if (fd >= 0) ::close(fd);
  return found;
}

}  // namespace

HWND WaitForWindow(const std::wstring& class_name, std::chrono::milliseconds timeout) {
  return WaitUntil<HWND>(timeout, [&] { return FindWindowW(class_name.c_str(), nullptr); });
}

std::optional<nlohmann::json> RequestSnapshot(HWND hwnd, std::chrono::milliseconds timeout) {
  static std::atomic<unsigned> counter{0};
  // The pid, a per-process counter and the clock together keep concurrent requests, from this
  // process or another, from matching each other's snapshot.
  const std::string token =
      fmt::format("{}-{}-{}", ::getpid(), ++counter, std::chrono::steady_clock::now().time_since_epoch().count());
  if (!PostMessageWithData(hwnd, WM_KIT_DRIVE, 0, 0, nlohmann::json{{"action", "snapshot"}, {"token", token}}.dump())) {
    return std::nullopt;
  }
  auto snapshot = WaitUntil<std::optional<nlohmann::json>>(timeout, [&]() -> std::optional<nlohmann::json> {
    auto events = ReadWindowJournal();
    // The search runs newest first, so the latest matching journal entry wins.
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
