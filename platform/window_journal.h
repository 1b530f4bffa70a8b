// The machine's window journal: one JSON object per line in
// "window_journal.jsonl" under the machine root, appended by every process
// that has windows, so a test or a person can follow what each window showed.
//
// Every line has "event", "pid" and "tick" (machine milliseconds); window
// events add "hwnd" and "class". Events: window_created, window_shown,
// window_hidden, window_minimized, window_resized, window_moved,
// window_enabled, window_disabled, window_foreground, window_icon,
// window_destroyed, skin_loaded, skin_load_failed, control_changed
// ("control", "property", "value"), notify ("type", "control"),
// drive_ignored, timer_set, timer_killed ("control", "timer_id", "elapse"),
// modal_started, modal_answered, modal_result ("result"),
// folder_picker_shown, folder_picker ("answer"), message_received,
// snapshot ("token", "title", "controls": what the window shows).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win_types.h"

namespace platform {

std::filesystem::path WindowJournalPath();

// Appends one event (adds "event", "pid" and "tick"); never fails loudly.
void AppendWindowJournal(const std::string& event, nlohmann::json fields);

// Every event of the journal, oldest first (unreadable lines are skipped).
std::vector<nlohmann::json> ReadWindowJournal();

// Hex form of a window handle as the journal and vwin print it ("0x1002c").
std::string HandleText(HWND hwnd);

// Wakes a waiter on changes under the machine root (the journal, the window
// table), so that waiting for a window or an event need not poll. It watches
// from when it is made: Wait returns at a change since it was made or since
// the last Wait returned, or after `timeout` (real time), whichever is first.
// Where the host cannot watch, Wait sleeps a moment (10 ms) instead.
class MachineChangeWatch {
 public:
  MachineChangeWatch();
  ~MachineChangeWatch();
  MachineChangeWatch(const MachineChangeWatch&) = delete;
  MachineChangeWatch& operator=(const MachineChangeWatch&) = delete;

  void Wait(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace platform
