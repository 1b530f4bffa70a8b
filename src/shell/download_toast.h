// The start-of-download toast: one two-line Windows toast when the install
// job starts, through the toast kit, which is set up once per process.
#pragma once

#include <string>

// Shows a toast with two text lines. A kit that cannot be initialised leaves
// the process without toasts ("WinToast::initialize fail" at every call); a
// toast that cannot be shown is logged. Never fails the caller.
void ShowToast(const std::wstring& first_line, const std::wstring& second_line);
