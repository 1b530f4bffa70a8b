// Acting with the person's own rights. An elevated run that removes, renames
// or moves in a place users can change (the person's temporary folder and
// application data, the desktop, a folder moved aside, a maker's or data
// folder users can change) does it inside an ActAsPerson scope: on this
// thread the file calls then meet the rights of the person's own token (the
// linked one, not elevated, impersonated), so what the person could not
// remove or move stays: an admin-only folder, an entry in one, whatever a
// user's program renamed onto a name the installer works on.
//
//   ActAsPerson person;
//   if (person.acting()) RemoveFolderTree(folder);
//
// Impersonation belongs to the thread: the scope ends on the thread it began
// on, and what runs inside it does not hand the work to other threads. A
// process that is not elevated acts with the person's rights already; the
// scope changes nothing there.
#pragma once

#include <string>

class ActAsPerson {
 public:
  ActAsPerson();
  ~ActAsPerson();
  ActAsPerson(const ActAsPerson&) = delete;
  ActAsPerson& operator=(const ActAsPerson&) = delete;

  // Whether this thread's calls now meet the person's rights: always in a
  // process that is not elevated; in an elevated one when the person's token
  // could be had and impersonated. When not, the caller leaves alone what it
  // would have changed.
  bool acting() const { return acting_; }

 private:
  bool impersonating_ = false;
  bool acting_ = false;
};

// RemoveFolderTree (base/file_io.h) with the person's rights: removes what
// the person could remove at `path` and leaves the rest, with one log line
// naming `path` when anything is left. True when nothing is left.
bool RemoveFolderTreeAsPerson(const std::wstring& path);
