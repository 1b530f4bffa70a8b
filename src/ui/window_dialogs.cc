/*
 * Forwards to each box's static Show, casting its UINT modal result to int, so callers include
 * this header rather than the box classes.
 */
#include "src/ui/window_dialogs.h"

#include "src/ui/feedback_tip_box.h"
#include "src/ui/tiny_message_box.h"

int ShowMessageBox(HWND parent, const std::string& card, const std::string& page, const std::wstring& title,
                   const std::wstring& content, const GroupConfig& group, const std::wstring& confirm,
                   const std::wstring& cancel) {
  return static_cast<int>(TinyMessageBox::Show(parent, card, page, title, content, group, confirm, cancel));
}

int ShowFeedbackCard(HWND parent, const std::string& source_card, const GroupConfig& group) {
  return static_cast<int>(FeedbackTipBox::Show(parent, source_card, group));
}
