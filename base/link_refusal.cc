#include "base/link_refusal.h"

#include <utility>

#include "base/hex_text.h"
#include "base/log_line.h"

void LogLinkRefusal(const LinkRefusal& refusal) {
  const std::string link = WideToUtf8(refusal.link);
  const std::string entry = WideToUtf8(refusal.entry);
  switch (refusal.reason) {
    case LinkRefusal::Reason::kNone: return;
    case LinkRefusal::Reason::kWayFails:
      LOG_ONCE("an administrator's link at {} is not followed: the way it states to its target passes {}, {}; the "
               "operation refused",
               link, entry, refusal.what);
      return;
    case LinkRefusal::Reason::kNothingToHold:
      LOG("an administrator's link at {} leads to nothing that can be held, error {}", link, refusal.error);
      return;
    case LinkRefusal::Reason::kFileUsersCanChange:
      LOG("an administrator's link at {} leads to the file {}, which is not only administrators' to change: not "
          "followed, the job refused",
          link, entry);
      return;
    case LinkRefusal::Reason::kFolderUsersCanChange:
      LOG("an administrator's link at {} leads to {}, which is not only administrators' to change: not followed, "
          "the job refused",
          link, entry);
      return;
  }
}

LinkRefusal RefuseAtLink(DWORD error, LinkRefusal::Reason reason, const std::wstring& link, const std::wstring& entry,
                         std::string what) {
  LinkRefusal refusal{error, reason, link, entry, std::move(what)};
  LogLinkRefusal(refusal);
  return refusal;
}
