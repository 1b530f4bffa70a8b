// The message queues of this process's threads and the windows they own: what
// PostMessage, SendMessage, GetMessage and the timers work on. Messages for a
// window of another process of the machine go to that process's endpoint, a
// datagram socket that feeds them into the owning thread's queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window_system.h"

namespace platform::window_detail {

using Clock = std::chrono::steady_clock;

struct SentItem {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  LRESULT result = 0;
  bool done = false;
};

struct TimerItem {
  HWND hwnd;
  UINT_PTR id;
  std::chrono::nanoseconds interval;
  Clock::time_point due;
};

struct ThreadQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentItem>> sent;
  std::vector<TimerItem> timers;
  bool quit = false;
  int quit_code = 0;
};

struct LocalWindow {
  WindowProc proc;
  std::shared_ptr<ThreadQueue> queue;
  DWORD tid = 0;
  std::filesystem::path root;
};

struct Local {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<LocalWindow>> windows;
};

// The windows of this process by handle (never destroyed: late threads use it).
Local& Locals();
// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> MyQueue();
// A window of this process on the current machine, or null.
std::shared_ptr<LocalWindow> FindLocal(HWND hwnd);
// Appends a posted message (stamped with the tick count) and wakes the queue.
void Enqueue(const std::shared_ptr<ThreadQueue>& q, MSG msg);
// Calls the window's procedure (DefWindowProcW when it has none).
LRESULT CallProc(const std::shared_ptr<LocalWindow>& w, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// The name of this process's endpoint, made and served on first use; empty
// when it cannot be.
std::string EnsureEndpoint();
// Sends one message packet to the endpoint of another process.
bool SendToEndpoint(const std::string& name, const nlohmann::json& packet);

}  // namespace platform::window_detail
