// Removals in the person's places, with the rights ActAsPerson and
// ActAsPersonWhereUsersChange (base/act_as_person.h) give: what the person
// could not remove stays, with one log line.
#pragma once

#include <string>

#include "base/act_as_person.h"

// RemoveFolderTree (base/file_io.h) with the person's rights: removes what
// the person could remove at `path` and leaves the rest, with one log line
// naming `path` when anything is left (with no person to act as, all of it
// is left). True when nothing is left.
bool RemoveFolderTreeAsPerson(const std::wstring& path);

// RemoveFolderTree of what lies at `path`, with the rights of
// ActAsPersonWhereUsersChange: RemoveFolderTreeAsPerson where users can
// change its folder (one log line when anything is left). True when nothing
// is left.
bool RemoveTreeWhereItLies(const std::wstring& path);
