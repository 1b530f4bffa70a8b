#include "base/link_refusal.h"

#include <utility>

#include "base/hex_text.h"
#include "base/log_line.h"
#include "platform/files.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"

void LogLinkRefusal(const LinkRefusal& refusal) {
  const std::string link = WideToUtf8(refusal.link);
  const std::string entry = WideToUtf8(refusal.entry);
  // Where a target leads from: an administrator's link, or a folder handed
  // to the judge that is no link itself (a link above it leads it elsewhere).
  const DWORD attributes = platform::GetFileAttributesW(refusal.link.c_str());
  const bool is_link = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const std::string from = (is_link ? "an administrator's link at " : "the folder ") + link;
  switch (refusal.reason) {
    case LinkRefusal::Reason::kNone: return;
    case LinkRefusal::Reason::kWayFails:
      // A refusal of the link itself names no way.
      if (platform::EqualsNoCase(refusal.link, refusal.entry)) {
        LOG_ONCE("an administrator's link at {} is not followed: {}; the operation refused", link, refusal.what);
        return;
      }
      LOG_ONCE("an administrator's link at {} is not followed: the way it states to its target passes {}, {}; the "
               "operation refused",
               link, entry, refusal.what);
      return;
    case LinkRefusal::Reason::kNothingToHold:
      LOG("{} leads to nothing that can be held, error {}", from, refusal.error);
      return;
    case LinkRefusal::Reason::kFileUsersCanChange:
      LOG("{} leads to the file {}, which is not only administrators' to change: not followed, the job refused", from,
          entry);
      return;
    case LinkRefusal::Reason::kFolderUsersCanChange:
      LOG("{} leads to {}, which is not only administrators' to change: not followed, the job refused", from, entry);
      return;
  }
}

LinkRefusal RefuseAtLink(DWORD error, LinkRefusal::Reason reason, const std::wstring& link, const std::wstring& entry,
                         std::string what) {
  LinkRefusal refusal{error, reason, link, entry, std::move(what)};
  LogLinkRefusal(refusal);
  return refusal;
}
