#include "platform/folder_picker.h"

#include <cwchar>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/window_journal.h"

struct ITEMIDLIST_IMPL {
  std::wstring path;
};

namespace platform {

namespace {

// Shows the picker's window and runs the thread's messages until it is
// answered or closed; the answer (a path) or null.
nlohmann::json AskInWindow(BROWSEINFOW* info) {
  struct Answer {
    bool done = false;
    nlohmann::json path;
  };
  auto answer = std::make_shared<Answer>();
  HWND owner = info != nullptr ? info->hwndOwner : nullptr;
  const std::wstring title = info != nullptr && info->lpszTitle != nullptr ? info->lpszTitle : L"";
  // The owner is disabled before the picker shows, as a modal dialog's is.
  const bool owner_was_enabled = owner != nullptr && IsWindowEnabled(owner);
  if (owner_was_enabled) EnableWindow(owner, FALSE);
  HWND picker = CreateWindowExW(
      0, kFolderPickerClass, title.c_str(), WS_POPUP | WS_CAPTION | WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, 420,
      360, owner, [answer](HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) -> LRESULT {
        if (msg == WM_FOLDER_PICKER_ANSWER || msg == WM_CLOSE) {
          if (msg == WM_FOLDER_PICKER_ANSWER) {
            auto data = CurrentMessageData();
            auto j = nlohmann::json::parse(data ? *data : std::string(), nullptr, false);
            if (j.is_object() && j.contains("path") && j["path"].is_string()) answer->path = j["path"];
          }
          answer->done = true;
          DestroyWindow(hwnd);
          return 0;
        }
        return DefWindowProcW(hwnd, msg, wparam, lparam);
      });
  if (picker == nullptr) {
    if (owner_was_enabled) EnableWindow(owner, TRUE);
    return nullptr;
  }
  AppendWindowJournal("folder_picker_shown",
                      {{"hwnd", HandleText(picker)}, {"class", WideToUtf8(kFolderPickerClass)},
                       {"owner", HandleText(owner)}, {"title", WideToUtf8(title)}});
  MSG msg;
  while (!answer->done && IsWindow(picker)) {
    if (!GetMessageW(&msg, nullptr, 0, 0)) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (IsWindow(picker)) DestroyWindow(picker);
  if (owner_was_enabled && IsWindow(owner)) EnableWindow(owner, TRUE);
  return answer->path;
}

}  // namespace

BOOL AnswerFolderPicker(HWND picker, const std::optional<std::wstring>& folder) {
  nlohmann::json payload = folder ? nlohmann::json{{"path", WideToUtf8(*folder)}} : nlohmann::json{{"cancel", true}};
  return PostMessageWithData(picker, WM_FOLDER_PICKER_ANSWER, 0, 0, payload.dump());
}

PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info) {
  static std::mutex mu;
  static std::map<std::string, size_t> used;
  auto cfg = MachineConfig();
  const nlohmann::json* answer = MachineValue(*cfg, "answers/folder_picker");
  nlohmann::json chosen;
  if (answer != nullptr && answer->is_array()) {
    if (!answer->empty()) {
      std::lock_guard<std::mutex> lock(mu);
      size_t index = used[MachineRoot().string()]++;
      chosen = (*answer)[std::min(index, answer->size() - 1)];
    }
  } else if (answer != nullptr) {
    chosen = *answer;
  }
  if (chosen.is_string() && chosen.get<std::string>() == "window") chosen = AskInWindow(info);
  nlohmann::json fields = {{"owner", HandleText(info != nullptr ? info->hwndOwner : nullptr)},
                           {"title", WideToUtf8(info != nullptr && info->lpszTitle ? info->lpszTitle : L"")},
                           {"flags", info != nullptr ? info->ulFlags : 0},
                           {"answer", chosen.is_string() ? chosen : nlohmann::json()}};
  AppendWindowJournal("folder_picker", fields);
  if (!chosen.is_string()) return nullptr;
  auto* pidl = new ITEMIDLIST_IMPL{Utf8ToWide(chosen.get<std::string>())};
  if (info != nullptr && info->pszDisplayName != nullptr) {
    std::wstring name = pidl->path;
    while (name.size() > 3 && (name.back() == L'\\' || name.back() == L'/')) name.pop_back();
    auto slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash + 1 < name.size()) name = name.substr(slash + 1);
    name = name.substr(0, MAX_PATH - 1);
    std::wmemcpy(info->pszDisplayName, name.c_str(), name.size() + 1);
  }
  return pidl;
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, wchar_t* path) {
  if (pidl == nullptr || path == nullptr) return FALSE;
  if (pidl->path.size() >= MAX_PATH) {
    path[0] = L'\0';
    return FALSE;
  }
  std::wmemcpy(path, pidl->path.c_str(), pidl->path.size() + 1);
  return TRUE;
}

void ILFree(PIDLIST_ABSOLUTE pidl) { delete pidl; }

}  // namespace platform
