// The machine's drives as the installer judges them: file system, free
// space, bus, solid-state, writability, and the choice of the default drive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One entry of the fixed-drive list.
struct DriveInfo {
  std::wstring root;  // "C:/"
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // available to the caller
  bool is_system = false;
  bool is_ssd = false;
  bool is_usb = false;
  bool has_enough_space = false;
};

// The drive with the most free space and its free bytes.
struct DriveChoice {
  std::uint64_t free_bytes = 0;
  wchar_t letter = L'C';
};

// A drive letter is the upper-case character 'A' to 'Z'.
bool IsUsbDriveLetter(wchar_t letter);
// False for a read-only root; else whether the volume takes writes by its
// read-only flag, and only when the volume does not report its flags by a
// test file written and deleted in its root.
bool IsDriveWritable(wchar_t letter);
std::optional<std::wstring> GetFileSystemName(wchar_t letter);
bool IsNtfsOrRefs(wchar_t letter);
// Among the fixed NTFS/ReFS, non-USB, writable drives C to Z the one with the
// most free bytes (the later letter on a tie); {0, 'C'} when none qualifies.
DriveChoice PickDriveWithMostFreeSpace();
// Fixed NTFS/ReFS drives A to Z with their facts, in letter order.
std::vector<DriveInfo> ListFixedDrives(std::uint64_t minimum_free_bytes);

// "\\.\PhysicalDriveN" of the disk that holds the path's drive, or empty.
std::wstring GetPhysicalDrivePath(const std::wstring& path);
bool IsSsdVolume(const std::wstring& path);
bool IsUsbVolume(const std::wstring& path);
// The path's drive letter is the Windows folder's.
bool IsOnWindowsDrive(const std::wstring& path);

// Keeps the storage bus type of the image folder's volume in a process-wide
// value (0 when it cannot be queried).
void QueryImageDiskBusType();
std::int32_t ImageDiskBusType();
