#include "base/act_as_person.h"

#include "base/file_io.h"
#include "base/log_line.h"
#include "base/scoped_handle.h"
#include "base/hex_text.h"
#include "platform/machine.h"
#include "platform/process.h"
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
  ScopedHandle person(linked.LinkedToken);
  if (!platform::ImpersonateLoggedOnUser(person.get())) return;
  impersonating_ = true;
  acting_ = true;
}

ActAsPerson::~ActAsPerson() {
  if (impersonating_) platform::RevertToSelf();
}

bool RemoveFolderTreeAsPerson(const std::wstring& path) {
  ActAsPerson person;
  if (!person.acting()) {
    LOG("{} is left: the person's own rights could not be taken to remove it", WideToUtf8(path));
    return false;
  }
  if (RemoveFolderTree(path)) return true;
  LOG("what is left at {} stays: the person could not remove it", WideToUtf8(path));
  return false;
}
