// The dialogs the installer window opens: the message box and the feedback
// card, with the window as parent.
#pragma once

#include <string>

#include "common/data/recall.h"
#include "platform/win_types.h"

// The message box: 1 confirm, 2 cancel, 8 its close button. An empty
// confirm or cancel text hides that button.
int ShowMessageBox(HWND parent, const std::string& card, const std::string& page, const std::wstring& title,
                   const std::wstring& content, const GroupConfig& group, const std::wstring& confirm,
                   const std::wstring& cancel);
// The feedback card opened from `source_card`: 1 join, 2 forum, 8 close.
int ShowFeedbackCard(HWND parent, const std::string& source_card, const GroupConfig& group);
