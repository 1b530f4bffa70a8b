#include "platform/folder_picker.h"

#include <cwchar>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/window_journal.h"

struct ITEMIDLIST_IMPL {
  std::wstring path;
};

namespace platform {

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
