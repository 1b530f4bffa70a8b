// Why an operation or a job was refused at an administrator's link: built
// once where the rule failed, carried to the caller in place of an error
// code with out-parameters, and logged by LogLinkRefusal.
#pragma once

#include <string>

#include "platform/win_error.h"
#include "platform/win_types.h"

struct LinkRefusal {
  // Which rule failed; each has its one log line (LogLinkRefusal).
  enum class Reason {
    kNone,                   // nothing refused, or a refusal the caller words (no line)
    kWayFails,               // the way the link states passes `entry`, which fails as `what` says
    kNothingToHold,          // the link leads to nothing that can be held (`error` says why)
    kFileUsersCanChange,     // the link leads to the file `entry`, which not only administrators can change
    kFolderUsersCanChange,   // the link leads to the folder `entry`, likewise
  };

  DWORD error = ERROR_SUCCESS;
  Reason reason = Reason::kNone;
  std::wstring link;   // the administrator's link refused
  std::wstring entry;  // what failed: the link's real target, or the user's link or folder on its way
  std::string what;    // kWayFails: how `entry` fails the rule

  bool ok() const { return error == ERROR_SUCCESS; }
};

// The refusal's one line; none for Reason::kNone. A stated way's refusal is
// said once a run for each link, entry and reason (LOG_ONCE).
void LogLinkRefusal(const LinkRefusal& refusal);

// A refusal with `error` and `reason` at `link`, logged.
LinkRefusal RefuseAtLink(DWORD error, LinkRefusal::Reason reason, const std::wstring& link,
                         const std::wstring& entry = std::wstring(), std::string what = std::string());
