// Makes a junction as a program on Windows makes one: an empty folder,
// opened as the reparse point it is to become and for writing, given a
// mount point's data with DeviceIoControl(FSCTL_SET_REPARSE_POINT). No
// privilege is needed, only the right to change the folder.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace testsupport {

// A reparse point's data of `tag` laid out as a mount point's (a junction's),
// with its substitute and print names, each followed by a terminator as
// Windows' own tools lay them out.
inline std::vector<unsigned char> ReparseData(ULONG tag, const std::wstring& substitute_name,
                                              const std::wstring& print_name) {
  const std::u16string substitute = platform::WideToUtf16(substitute_name);
  const std::u16string print = platform::WideToUtf16(print_name);
  const std::size_t header = offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer);
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(char16_t);
  std::vector<unsigned char> data(header + names, 0);
  auto* buffer = reinterpret_cast<REPARSE_DATA_BUFFER*>(data.data());
  buffer->ReparseTag = tag;
  buffer->ReparseDataLength = static_cast<WORD>(data.size() - offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer));
  auto& point = buffer->MountPointReparseBuffer;
  point.SubstituteNameOffset = 0;
  point.SubstituteNameLength = static_cast<WORD>(substitute.size() * sizeof(char16_t));
  point.PrintNameOffset = static_cast<WORD>(point.SubstituteNameLength + sizeof(char16_t));
  point.PrintNameLength = static_cast<WORD>(print.size() * sizeof(char16_t));
  std::memcpy(data.data() + header, substitute.data(), point.SubstituteNameLength);
  std::memcpy(data.data() + header + point.PrintNameOffset, print.data(), point.PrintNameLength);
  return data;
}

// A junction's data for the absolute `target`: "\??\<target>", `target`.
inline std::vector<unsigned char> MountPointData(const std::wstring& target) {
  return ReparseData(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\" + target, target);
}

// Sets `data` as the reparse point of `folder`, opened with `access`; the
// error of the step that failed, else ERROR_SUCCESS.
inline DWORD SetReparsePoint(const std::wstring& folder, const std::vector<unsigned char>& data,
                             DWORD access = GENERIC_WRITE) {
  HANDLE handle = platform::CreateFileW(folder.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return platform::GetLastError();
  DWORD returned = 0;
  const BOOL set = platform::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(),
                                             static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
  const DWORD error = set ? ERROR_SUCCESS : platform::GetLastError();
  platform::CloseHandle(handle);
  return error;
}

// Makes the folder `link` and then a junction of it to `target`.
inline DWORD MakeJunction(const std::wstring& link, const std::wstring& target) {
  if (!platform::CreateDirectoryW(link.c_str(), nullptr)) return platform::GetLastError();
  return SetReparsePoint(link, MountPointData(target));
}

}  // namespace testsupport
