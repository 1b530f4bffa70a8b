// A file held while what was checked of it is used: the file is opened
// sharing reading only (no process of the machine may write, replace or
// delete it while the handle is open) and its bytes are read once into a
// sealed copy. The caller checks the copy's bytes and loads or starts the
// copy (platform/sealed_copy.h): what runs is exactly what was checked, even
// if a program on the host renames another file over it or writes it in
// place.
//
//   HeldFileCopy held;
//   if (held.Open(path) != 0 || !Check(held)) return;
//   auto engine = LoadEngineFromCopy(held, path);  // common/process/trusted_start.h
//   held.Release();  // once the load returned
#pragma once

#include <string>

#include "base/md5.h"
#include "base/scoped_handle.h"
#include "platform/win_types.h"

class HeldFileCopy {
 public:
  // Opens the file at `path` (OPEN_EXISTING, reading, shared for reading
  // only) and makes its sealed copy. 0, or the Win32 error of the failing
  // step (ERROR_SHARING_VIOLATION while another handle writes it).
  DWORD Open(const std::wstring& path);

  // The copy's bytes, read from its start. 0 or the read's error.
  DWORD ReadAll(std::string* bytes) const;
  // The copy's MD5 in lower-case hex, or empty when it cannot be read.
  std::string Md5() const;

  // The sealed copy (null until opened).
  HANDLE copy() const { return copy_.get(); }
  // The held file (null until opened and once released), for a judgement of
  // the file itself (platform/security.h's ...ByHandle).
  HANDLE file() const { return file_.get(); }
  bool held() const { return file_.valid(); }

  // Closes the file; the copy stays.
  void Release() { file_.reset(); }
  // Closes both.
  void Reset() {
    copy_.reset();
    file_.reset();
  }

 private:
  ScopedHandle file_;
  ScopedHandle copy_;
};
