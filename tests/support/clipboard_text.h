// The text on the machine's clipboard (CF_TEXT), for tests that check what a
// hand-over copied there.
#pragma once

#include <string>

#include "platform/clipboard.h"

namespace testsupport {

// The clipboard's text up to its terminator; empty when the clipboard
// cannot be opened or holds no text.
inline std::string ClipboardText() {
  if (!platform::OpenClipboard(nullptr)) return "";
  std::string text;
  if (HANDLE data = platform::GetClipboardData(CF_TEXT)) {
    text.assign(static_cast<const char*>(platform::GlobalLock(data)));
    platform::GlobalUnlock(data);
  }
  platform::CloseClipboard();
  return text;
}

}  // namespace testsupport
