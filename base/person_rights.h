// Removals, renames and moves where they lie. In a folder users can change
// (the person's temporary folder, application data, desktop, Start menu,
// Downloads) an elevated run acts only as the person could (ActAsPerson,
// base/act_as_person.h): what a user's program renamed onto one of the
// installer's names, another product's admin-only folder among it, keeps
// what the person could not remove. In a folder only administrators can
// change (the run's own in the system's temporary folder) nobody else could
// have put anything, and the run acts with its own rights: the person could
// not change anything there.
#pragma once

#include <optional>
#include <string>

#include "base/act_as_person.h"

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

// RemoveFolderTree (base/file_io.h) of what lies at `path`, with the rights
// above: RemoveFolderTreeAsPerson where users can change its folder (one log
// line when anything is left). True when nothing is left.
bool RemoveTreeWhereItLies(const std::wstring& path);
