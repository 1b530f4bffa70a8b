// The files of an SQLite database held against what programs of the machine
// could put at their names, by the walk's rules (base/path_walk.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/path_walk.h"
#include "base/scoped_handle.h"
#include "platform/win_error.h"
#include "platform/win_types.h"

// The files of an SQLite database held for as long as it is open: the
// folders on its way that users can write (as HoldPath holds them), and the
// database file with the names SQLite keeps beside it and opens by name
// ("-wal", "-shm", "-journal"), each a file of the installer's own held
// through a handle without delete sharing: no process of the machine can
// delete, rename or replace any of them, nor put a link or a second name of
// another file at their names, until the hold ends. The handles open no
// data: closing them never lets go of SQLite's record locks. Move-only.
class DatabaseHold {
 public:
  DatabaseHold() = default;
  DatabaseHold(DatabaseHold&&) = default;
  DatabaseHold& operator=(DatabaseHold&&) = default;

  DWORD error() const { return error_; }
  bool ok() const { return error_ == ERROR_SUCCESS; }
  // Whether each of the four names still names the file held for it. SQLite
  // removes the rollback journal by name when it plays back a journal left
  // by a write cut off; a removed name is held no more, and another file
  // may stand there since.
  bool intact() const;

 private:
  friend DatabaseHold HoldDatabaseFiles(const std::wstring& path, std::string_view fresh);
  DWORD error_ = ERROR_SUCCESS;
  std::wstring path_;  // the database's name
  PathHold folders_;
  std::vector<ScopedHandle> files_;  // the database, "-wal", "-shm", "-journal", in that order
};

// Holds the files of the SQLite database at `path` (an absolute drive path
// whose folder exists), checking each under the hold of the folders: a link
// at one of the names is replaced as the walk replaces links at own names
// (refused above them); a file with a second name where users can write is
// removed; a missing name is made as a new file of the installer's own, the
// database file with the bytes `fresh` (a database SQLite takes as one that
// holds data, so that it never removes the files beside it as left over),
// as is a database file found empty. The hold's error() is ERROR_SUCCESS,
// or the error of the step that failed (ERROR_PATH_NOT_FOUND for a missing
// folder); nothing is held then.
DatabaseHold HoldDatabaseFiles(const std::wstring& path, std::string_view fresh);
