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
// scope changes nothing there. An elevated run with no person to act as (no
// linked token: UAC off, the built-in Administrator, SYSTEM) never acts: it
// removes, renames and moves nothing where users can change the folder.
//
// The removals themselves (RemoveFolderTreeAsPerson, RemoveTreeWhereItLies)
// are in base/person_rights.h.
#pragma once

#include <optional>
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

// Where the entry lies decides whose rights change it. In a folder users can
// change (the person's temporary folder, application data, desktop, Start
// menu, Downloads) an elevated run acts only as the person could: what a
// user's program renamed onto one of the installer's names, another
// product's admin-only folder among it, keeps what the person could not
// remove. In a folder only administrators can change (the run's own in the
// system's temporary folder) nobody else could have put anything, and the
// run acts with its own rights.
class ActAsPersonWhereUsersChange {
 public:
  // For the entry at `path`: with the person's rights unless only
  // administrators can change the folder that holds it.
  explicit ActAsPersonWhereUsersChange(const std::wstring& path);
  ActAsPersonWhereUsersChange(const ActAsPersonWhereUsersChange&) = delete;
  ActAsPersonWhereUsersChange& operator=(const ActAsPersonWhereUsersChange&) = delete;

  // Whether the calls may be made: with the run's own rights, or with the
  // person's when they could be taken.
  bool acting() const { return !person_ || person_->acting(); }

 private:
  std::optional<ActAsPerson> person_;
};

// Whether only administrators can change the folder that holds `path`.
bool OnlyAdministratorsChangeItsFolder(const std::wstring& path);
