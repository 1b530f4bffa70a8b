#include "base/person_rights.h"

#include "base/file_io.h"
#include "base/windows_path.h"
#include "platform/security.h"

namespace {

bool OnlyAdministratorsChangeItsFolder(const std::wstring& path) {
  const std::wstring folder = PathParent(path);
  return !folder.empty() && platform::OnlyAdministratorsCanChange(folder.c_str()) != FALSE;
}

}  // namespace

ActAsPersonWhereUsersChange::ActAsPersonWhereUsersChange(const std::wstring& path) {
  if (!OnlyAdministratorsChangeItsFolder(path)) person_.emplace();
}

bool RemoveTreeWhereItLies(const std::wstring& path) {
  if (OnlyAdministratorsChangeItsFolder(path)) return RemoveFolderTree(path);
  return RemoveFolderTreeAsPerson(path);
}
