/*
 * Exercises platform's window calls against windows owned by this thread, by other threads, and by
 * host processes. windowtest::HostProcess starts each host and reports its window handle as hex
 * text. Peer windows are driven directly and through the vwin tool run by RunVwin, whose exit code
 * is checked. The window table's state is checked after each call. ReadWindowJournal must list the
 * state changes in the order they happened.
 */
#include "platform/window_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "platform/win_error.h"
#include "platform/window_journal.h"
#include "tests/support/temp_machine.h"
#include "tests/support/window_test_util.h"

namespace {

using platform::GetLastError;
using windowtest::Events;

// Parses the host's hexadecimal handle text; for example "1a2b" gives 0x1a2b. std::stoull throws
// on text that starts with no hex digit.
HWND FromText(const std::string& text) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(text, nullptr, 16)));
}

// A bare window of this thread whose procedure records what it gets.
struct LocalWindow {
  // Every message that reaches the procedure, in arrival order, including WM_CREATE delivered
  // during CreateWindowExW.
  std::vector<MSG> got;
  HWND hwnd = nullptr;
  explicit LocalWindow(const wchar_t* cls, DWORD style = WS_POPUP) {
    // The procedure captures this, so a LocalWindow must stay at one address while its window
    // exists. It records each message and then defers to DefWindowProcW.
    hwnd = platform::CreateWindowExW(0, cls, L"title", style, 10, 20, 300, 200, nullptr,
                                     [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
                                       MSG msg;
                                       msg.hwnd = h;
                                       msg.message = m;
                                       msg.wParam = w;
                                       msg.lParam = l;
                                       got.push_back(msg);
                                       return platform::DefWindowProcW(h, m, w, l);
                                     });
  }
  ~LocalWindow() {
    // Tests may destroy the window themselves, so it is destroyed here only if the handle is still
    // valid.
    if (platform::IsWindow(hwnd)) platform::DestroyWindow(hwnd);
  }
  // Pumps until a message matching `m` was dispatched.
  void PumpUntil(UINT m) {
    MSG msg;
    // Blocks until m has been dispatched. If GetMessageW returns 0 first, it returns without
    // having seen m.
    while (platform::GetMessageW(&msg, nullptr, 0, 0)) {
      platform::DispatchMessageW(&msg);
      if (msg.message == m) return;
    }
  }
};

class WindowSystemTest : public testsupport::MachineTest {};

TEST_F(WindowSystemTest, WindowsOfAnotherProcessAreFoundShownBroughtToFrontAndGetPostedMessages) {
  windowtest::HostProcess host("peer_window");
  ASSERT_FALSE(host.handle_text().empty());
  HWND hwnd = platform::FindWindowW(L"PEER_WINDOW", nullptr);  // class names ignore case
  ASSERT_NE(hwnd, nullptr);
  // The handle found by class must equal the one the host printed.
  EXPECT_EQ(hwnd, FromText(host.handle_text()));

  DWORD pid = 0;
  DWORD tid = platform::GetWindowThreadProcessId(hwnd, &pid);
  EXPECT_EQ(pid, static_cast<DWORD>(host.pid()));
  EXPECT_NE(tid, 0u);

  // ShowWindow returns the previous visibility, not success. It gives TRUE when hiding the visible
  // window and FALSE when showing the now-hidden one.
  EXPECT_TRUE(platform::ShowWindow(hwnd, SW_HIDE));  // was visible
  EXPECT_FALSE(platform::IsWindowVisible(hwnd));
  EXPECT_FALSE(platform::ShowWindow(hwnd, SW_SHOWNORMAL));
  EXPECT_TRUE(platform::IsWindowVisible(hwnd));
  EXPECT_TRUE(platform::SetForegroundWindow(hwnd));
  EXPECT_EQ(platform::GetForegroundWindow(), hwnd);
  EXPECT_TRUE(platform::SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW));
  EXPECT_TRUE(platform::AttachThreadInput(123456789, tid, TRUE) == FALSE);  // unknown thread

  // The host records each received message as an event with its pid, and WaitForEvent looks for
  // that event. The wparam and lparam must arrive unchanged.
  ASSERT_TRUE(platform::PostMessageW(hwnd, WM_USER + 20, 3, 4));
  EXPECT_TRUE(windowtest::WaitForEvent([&](const nlohmann::json& e) {
    return e.value("event", "") == "message_received" && e.value("message", 0u) == WM_USER + 20 &&
           e.value("wparam", 0u) == 3 && e.value("lparam", 0) == 4 && e.value("pid", 0) == host.pid();
  }));
  // vwin drives the same window from a third process.
  EXPECT_EQ(windowtest::RunVwin({"post", host.handle_text(), "WM_USER+16", "1", "2"}), 0);
  EXPECT_TRUE(windowtest::WaitForEvent([&](const nlohmann::json& e) {
    return e.value("event", "") == "message_received" && e.value("message", 0u) == WM_USER + 16;
  }));

  // Closing through vwin by class makes the host exit with 0. Afterwards the handle, the class
  // lookup and the foreground are all gone, and posting fails with ERROR_INVALID_WINDOW_HANDLE.
  EXPECT_EQ(windowtest::RunVwin({"close", "peer_window"}), 0);
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_FALSE(platform::IsWindow(hwnd));
  EXPECT_EQ(platform::FindWindowW(L"peer_window", nullptr), nullptr);
  EXPECT_EQ(platform::GetForegroundWindow(), nullptr);
  EXPECT_FALSE(platform::PostMessageW(hwnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowSystemTest, WindowsVanishWithTheirProcessEvenWhenItIsKilled) {
  windowtest::HostProcess host("doomed_window");
  HWND hwnd = FromText(host.handle_text());
  ASSERT_TRUE(platform::IsWindow(hwnd));
  ASSERT_TRUE(platform::SetForegroundWindow(hwnd));
  // Even a killed host, which gets no chance to destroy its window, must leave no entry in the
  // table. vwin then finds nothing to close and exits 1.
  host.Kill();
  EXPECT_FALSE(platform::IsWindow(hwnd));
  EXPECT_EQ(platform::FindWindowW(L"doomed_window", nullptr), nullptr);
  EXPECT_EQ(platform::GetForegroundWindow(), nullptr);
  EXPECT_TRUE(platform::ListWindows().empty());
  EXPECT_EQ(windowtest::RunVwin({"close", "doomed_window"}), 1);
}

TEST_F(WindowSystemTest, CallsOnMissingWindowsFailWithInvalidWindowHandle) {
  // 0x4242 serves as a handle value that no window has.
  HWND bogus = reinterpret_cast<HWND>(0x4242);
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  std::vector<Case> cases = {
      {"ShowWindow", [&] { return platform::ShowWindow(bogus, SW_SHOW) != FALSE; }},
      {"SetForegroundWindow", [&] { return platform::SetForegroundWindow(bogus) != FALSE; }},
      {"SetWindowPos", [&] { return platform::SetWindowPos(bogus, nullptr, 0, 0, 1, 1, 0) != FALSE; }},
      {"PostMessageW", [&] { return platform::PostMessageW(bogus, WM_USER, 0, 0) != FALSE; }},
      {"SendMessageW", [&] { return platform::SendMessageW(bogus, WM_USER, 0, 0) != 0; }},
      {"GetWindowThreadProcessId", [&] { return platform::GetWindowThreadProcessId(bogus, nullptr) != 0; }},
      {"DestroyWindow", [&] { return platform::DestroyWindow(bogus) != FALSE; }},
      {"SetTimer", [&] { return platform::SetTimer(bogus, 1, 10, nullptr) != 0; }},
  };
  for (const auto& c : cases) {
    // Clearing the last error first shows that each call sets ERROR_INVALID_WINDOW_HANDLE itself,
    // not that an earlier value was left over.
    platform::SetLastError(0);
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << c.name;
  }
  EXPECT_FALSE(platform::IsWindow(bogus));
  EXPECT_FALSE(platform::IsWindow(nullptr));
  EXPECT_EQ(platform::FindWindowW(L"nothing_here", nullptr), nullptr);
}

TEST_F(WindowSystemTest, TableKeepsStateAndTheJournalFollowsIt) {
  // WS_VISIBLE shows the window at creation, which journals window_shown straight after
  // window_created.
  LocalWindow w(L"local_class", WS_POPUP | WS_VISIBLE);
  ASSERT_NE(w.hwnd, nullptr);
  ASSERT_FALSE(w.got.empty());
  EXPECT_EQ(w.got.front().message, static_cast<UINT>(WM_CREATE));
  EXPECT_TRUE(platform::IsWindowVisible(w.hwnd));
  EXPECT_EQ(platform::GetWindowTextW(w.hwnd), L"title");
  RECT rc;
  ASSERT_TRUE(platform::GetWindowRect(w.hwnd, &rc));
  EXPECT_EQ(rc.left, 10);
  // GetWindowRect gives screen coordinates, so y 20 plus height 200 gives bottom 220.
  EXPECT_EQ(rc.bottom, 220);
  EXPECT_TRUE(platform::SetWindowPos(w.hwnd, nullptr, 0, 0, 664, 596, SWP_NOMOVE | SWP_NOZORDER));
  ASSERT_TRUE(platform::GetClientRect(w.hwnd, &rc));
  // The client size must match the size given to SetWindowPos: 664 by 596.
  EXPECT_EQ(rc.right, 664);
  EXPECT_EQ(rc.bottom, 596);
  // Minimising through the system command and restoring.
  platform::SendMessageW(w.hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(platform::IsIconic(w.hwnd));
  platform::ShowWindow(w.hwnd, SW_SHOWNORMAL);
  EXPECT_FALSE(platform::IsIconic(w.hwnd));
  // EnableWindow returns whether the window was disabled before. It gives FALSE when disabling the
  // enabled window and TRUE when re-enabling it.
  EXPECT_FALSE(platform::EnableWindow(w.hwnd, FALSE));
  EXPECT_FALSE(platform::IsWindowEnabled(w.hwnd));
  EXPECT_TRUE(platform::EnableWindow(w.hwnd, TRUE));

  EXPECT_TRUE(platform::DestroyWindow(w.hwnd));
  EXPECT_FALSE(platform::IsWindow(w.hwnd));
  std::vector<std::string> kinds;
  for (auto& e : platform::ReadWindowJournal()) kinds.push_back(e["event"]);
  // One event per state change, in order. Restoring from minimised journals window_shown a second
  // time.
  std::vector<std::string> expected = {"window_created",   "window_shown",    "window_resized",
                                       "window_minimized", "window_shown",    "window_disabled",
                                       "window_enabled",   "window_destroyed"};
  EXPECT_EQ(kinds, expected);
}

TEST_F(WindowSystemTest, PostedMessagesArriveInOrderAndSendMessageRunsOnTheOwnerThread) {
  LocalWindow w(L"order_class");
  // Five posts with wparam 0 to 4 are followed by a marker. Pumping until the marker dispatches
  // all five, and they must keep post order.
  for (WPARAM i = 0; i < 5; ++i) ASSERT_TRUE(platform::PostMessageW(w.hwnd, WM_USER + 1, i, 0));
  ASSERT_TRUE(platform::PostMessageW(w.hwnd, WM_USER + 2, 0, 0));
  w.PumpUntil(WM_USER + 2);
  std::vector<WPARAM> order;
  for (auto& m : w.got) {
    if (m.message == WM_USER + 1) order.push_back(m.wParam);
  }
  EXPECT_EQ(order, (std::vector<WPARAM>{0, 1, 2, 3, 4}));

  // From another thread: the procedure runs when the owner waits for messages.
  LRESULT result = -1;
  // SendMessageW from another thread blocks until the owner thread runs the procedure inside its
  // GetMessageW loop, and the test expects 0 back. The later post lets PumpUntil stop only after
  // the sent message was handled.
  std::thread other([&] {
    result = platform::SendMessageW(w.hwnd, WM_USER + 3, 9, 0);
    platform::PostMessageW(w.hwnd, WM_USER + 4, 0, 0);
  });
  w.PumpUntil(WM_USER + 4);
  other.join();
  EXPECT_EQ(result, 0);
  bool sent_seen = false;
  for (auto& m : w.got) sent_seen |= m.message == WM_USER + 3 && m.wParam == 9;
  EXPECT_TRUE(sent_seen);
  // Another thread may not destroy the window.
  BOOL destroyed = TRUE;
  std::thread([&] { destroyed = platform::DestroyWindow(w.hwnd); }).join();
  // The window survives and is destroyed later by ~LocalWindow on its owning thread.
  EXPECT_FALSE(destroyed);
}

TEST_F(WindowSystemTest, TimersFireAtTheScaledIntervalUntilKilled) {
  LocalWindow w(L"timer_class");
  ULONGLONG start = platform::GetTickCount64();
  // On success SetTimer with a window returns the id it was given, here 7.
  ASSERT_EQ(platform::SetTimer(w.hwnd, 7, 500, nullptr), 7u);
  int fired = 0;
  MSG msg;
  // Only ticks of timer 7 are counted. Other messages are removed from the queue without being
  // dispatched.
  while (fired < 3 && platform::GetMessageW(&msg, nullptr, 0, 0)) {
    if (msg.message == WM_TIMER && msg.wParam == 7) ++fired;
  }
  // Three ticks of 500 machine milliseconds take at least 1500 machine ms.
  EXPECT_GE(platform::GetTickCount64() - start, 1500u - 5u);
  EXPECT_TRUE(platform::KillTimer(w.hwnd, 7));
  // Killing the same timer a second time fails because it is already gone.
  EXPECT_FALSE(platform::KillTimer(w.hwnd, 7));
  ASSERT_EQ(platform::SetTimer(w.hwnd, 8, 2000, nullptr), 8u);
  while (platform::GetMessageW(&msg, nullptr, 0, 0)) {
    if (msg.message == WM_TIMER) {
      EXPECT_EQ(msg.wParam, 8u);  // the killed timer never comes back
      break;
    }
  }
  // After timer 8 has fired, no WM_TIMER for timer 7 may remain queued.
  EXPECT_FALSE(platform::PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE) && msg.wParam == 7);
}

TEST_F(WindowSystemTest, VwinWaitsForAWindowAndFailsCleanly) {
  // Exit codes used here: 1 when no matching window exists to wait for, click or post to, and 2
  // for unreadable handle text, an unknown message name or an unknown command. Waiting 0.05 for a
  // window not yet created exits 1.
  EXPECT_EQ(windowtest::RunVwin({"wait", "late_window", "0.05"}), 1);
  EXPECT_EQ(windowtest::RunVwin({"click", "late_window", "x"}), 1);
  EXPECT_EQ(windowtest::RunVwin({"post", "zzz", "WM_USER"}), 2);
  EXPECT_EQ(windowtest::RunVwin({"post", "0x10", "WM_BOGUS"}), 2);
  EXPECT_EQ(windowtest::RunVwin({"post", "0x10", "WM_CLOSE"}), 1);
  EXPECT_EQ(windowtest::RunVwin({"frobnicate"}), 2);
  LocalWindow w(L"late_window");
  // Once the window exists, waiting up to 20 succeeds, and the class lookup returns this window.
  EXPECT_EQ(windowtest::RunVwin({"wait", "late_window", "20"}), 0);
  EXPECT_EQ(platform::FindWindowW(L"late_window", nullptr), w.hwnd);
  EXPECT_EQ(windowtest::RunVwin({"list"}), 0);
}

}  // namespace

namespace {

// Processes creating windows while another process keeps writing the table.
// A creation reads the z order and then writes; a writer in between must not
// make it fail.
TEST_F(WindowSystemTest, WindowsAreCreatedWhileAnotherProcessWritesTheTable) {
  LocalWindow mine(L"busy_writer");
  ASSERT_NE(mine.hwnd, nullptr);
  std::atomic<bool> stop{false};
  // The writer thread keeps changing the foreground in the shared table while eight hosts start,
  // and each host creates a window.
  std::thread writer([&] {
    while (!stop.load()) platform::SetForegroundWindow(mine.hwnd);
  });
  constexpr int kHosts = 8;
  std::vector<std::unique_ptr<windowtest::HostProcess>> hosts(kHosts);
  for (int i = 0; i < kHosts; ++i) hosts[i] = std::make_unique<windowtest::HostProcess>("crowd_" + std::to_string(i));
  // stop is set only after all hosts have been constructed, so the writer runs throughout their
  // startup.
  stop.store(true);
  writer.join();
  // Every host must still have reported a handle, which means its window creation succeeded
  // despite the concurrent writes.
  for (int i = 0; i < kHosts; ++i) EXPECT_FALSE(hosts[i]->handle_text().empty()) << "host " << i;
}

}  // namespace
