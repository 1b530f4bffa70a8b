#include "platform/security.h"

#include "platform/folder_security.h"

namespace platform {

DWORD ChangeInFolderError(const std::filesystem::path&, FolderOf, bool) { return 0; }
DWORD ChangeOfFolderError(const std::filesystem::path&) { return 0; }
DWORD MarkFolderAdminOnly(const std::filesystem::path&) { return 0; }
void ForgetFolderMark(dev_t, ino_t) {}

}  // namespace platform

namespace platform {

const SECURITY_ATTRIBUTES* AdminOnlyFolderSecurity() { return nullptr; }
BOOL SetFolderAdminOnly(const wchar_t*) { return FALSE; }
BOOL IsFolderAdminOnly(const wchar_t*) { return FALSE; }

}  // namespace platform
