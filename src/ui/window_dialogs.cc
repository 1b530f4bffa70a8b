#include "src/ui/window_dialogs.h"

#include "base/logger.h"
#include "base/hex_text.h"
#include "platform/text.h"
#include "platform/win_error.h"

int ShowMessageBox(HWND /*parent*/, const std::string& card, const std::string& /*page*/, const std::wstring& title,
                   const std::wstring& /*content*/, const GroupConfig& /*group*/, const std::wstring& /*confirm*/,
                   const std::wstring& /*cancel*/) {
  LOG("message box {} {}", card, WideToUtf8(title));
  return 1;
}

int ShowFeedbackCard(HWND /*parent*/, const std::string& source_card, const GroupConfig& /*group*/) {
  LOG("feedback card from {}", source_card);
  return 8;
}
