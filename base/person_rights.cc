/*
 * Removes folder trees with the run's own rights under folders only administrators can change, and
 * otherwise as the person, logging what stays.
 */
#include "base/person_rights.h"

#include "base/file_io.h"
#include "base/log_line.h"
#include "platform/text.h"

bool RemoveFolderTreeAsPerson(const std::wstring& path) {
  ActAsPerson person;
  // Without the person's rights nothing is removed, because RemoveFolderTree is never called.
  if (!person.acting()) {
    LOG("{} is left: the person's own rights could not be taken to remove it", platform::WideToUtf8(path));
    return false;
  }
  if (RemoveFolderTree(path)) return true;
  LOG("what is left at {} stays: the person could not remove it", platform::WideToUtf8(path));
  return false;
}

bool RemoveTreeWhereItLies(const std::wstring& path) {
  if (OnlyAdministratorsChangeItsFolder(path)) return RemoveFolderTree(path);
  return RemoveFolderTreeAsPerson(path);
}
