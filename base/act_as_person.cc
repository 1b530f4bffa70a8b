/*
 * Impersonates the elevated process's linked, non-elevated token on the calling thread for a
 * scope's lifetime, and reverts in the destructor only if impersonation began. A process that is
 * not elevated counts as acting at once and changes nothing. The where-users-change variant builds
 * that scope only when the path's folder is not admin-only.
 */
#include "base/act_as_person.h"

#include "base/scoped_handle.h"
#include "base/windows_path.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/token.h"

ActAsPerson::ActAsPerson() {
  if (!platform::IsCallerElevated()) {
    acting_ = true;
    return;
  }
  HANDLE own = nullptr;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_QUERY, &own)) return;
  ScopedHandle own_token(own);
  platform::TOKEN_LINKED_TOKEN linked;
  DWORD length = 0;
  if (!platform::GetTokenInformation(own_token.get(), platform::TokenLinkedToken, &linked, sizeof(linked), &length)) {
    return;
  }
  // Owned here, so the linked token's handle closes when the constructor returns.
  ScopedHandle person(linked.LinkedToken);
  if (!platform::ImpersonateLoggedOnUser(person.get())) return;
  impersonating_ = true;
  acting_ = true;
}

ActAsPerson::~ActAsPerson() {
  if (impersonating_) platform::RevertToSelf();
}

bool OnlyAdministratorsChangeItsFolder(const std::wstring& path) {
  const std::wstring folder = PathParent(path);
  // An empty parent makes this false, so such a path gets the person's rights.
  return !folder.empty() && platform::OnlyAdministratorsCanChange(folder.c_str()) != FALSE;
}

ActAsPersonWhereUsersChange::ActAsPersonWhereUsersChange(const std::wstring& path) {
  if (!OnlyAdministratorsChangeItsFolder(path)) person_.emplace();
}
