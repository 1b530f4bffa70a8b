#include "base/user_folder_path.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/path_walk.h"
#include "base/user_folders.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/text.h"
#include "platform/win_error.h"

HRESULT UserFolderPathW(int csidl, wchar_t* path) {
  if (path == nullptr) return E_INVALIDARG;
  const int id = csidl & ~CSIDL_FLAG_MASK;
  const wchar_t* place = UserFolderDefaultPlace(id);
  if (place == nullptr) return platform::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
  // Judged before the layer is asked to make anything: its CSIDL_FLAG_CREATE
  // would make a missing folder where the value points (another profile).
  const std::optional<std::wstring> judged = UserKnownFolderPath(id);
  path[0] = L'\0';
  if (!judged) return E_FAIL;
  const std::wstring& used = *judged;
  if (used.size() >= MAX_PATH) return E_FAIL;
  // The folder as judged, not as the layer answers now (a value changed
  // since is not taken). A default place is there on Windows: made when
  // missing, as the layer makes its standard folders; a folder the user
  // moved elsewhere only when asked to make it.
  const std::wstring profile = PersonsProfileFolder();
  const bool default_place = !profile.empty() && platform::EqualsNoCase(used, profile + L"\\" + place);
  if ((csidl & CSIDL_FLAG_CREATE) != 0 || (csidl & CSIDL_FLAG_DONT_VERIFY) == 0) {
    const DWORD attributes = platform::GetFileAttributesW(used.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      if ((csidl & CSIDL_FLAG_CREATE) == 0 && !default_place) return E_FAIL;
      const DWORD rc = CreateFolderTree(used);
      if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return E_FAIL;
    }
  }
  std::copy(used.begin(), used.end(), path);
  path[used.size()] = L'\0';
  return S_OK;
}
