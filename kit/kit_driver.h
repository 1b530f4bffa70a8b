// Driving windows as a user would, from this process or another one (vwin):
// a click or typed text travels as the kit's private message WM_KIT_DRIVE to
// the window's message loop, where the control reacts as to a real click
// (hidden, disabled or missing controls and disabled windows ignore it, and
// the journal says so).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win_types.h"

namespace platform::kit {

BOOL PostClick(HWND hwnd, const std::wstring& control);
BOOL PostTextInput(HWND hwnd, const std::wstring& control, const std::wstring& text);

// Asks the window for a snapshot of what it shows (see DescribeControl) and
// waits for it in the journal: {"hwnd", "class", "title", "visible",
// "enabled", "rect", "controls": [...]}; nothing when the window did not
// answer in time (real time).
std::optional<nlohmann::json> RequestSnapshot(HWND hwnd, std::chrono::milliseconds timeout);

// Waits until a window of the class exists; nullptr after the time-out (real
// time). Wakes on changes of the window journal instead of polling.
HWND WaitForWindow(const std::wstring& class_name, std::chrono::milliseconds timeout);

}  // namespace platform::kit
