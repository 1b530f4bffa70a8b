// The app-info request: what the app-detail service knows of the app the
// installer was started for (its "data" object, kept as text), and bringing
// the installer's window in front of the user.
#pragma once

#include <optional>
#include <string>

#include "platform/win_types.h"

// The compact JSON of the reply's "data"; none on any failure. One libcurl
// attempt bounded by 2 s, then one over WinHTTP bounded by 3 s of the
// machine's clock: start-up, which asks before the window is made, waits
// 5 s at most for a service that never answers, then goes on without it.
std::optional<std::string> RequestAppInfo(const std::string& pkg_name);

void BringWindowToForeground(HWND window);
