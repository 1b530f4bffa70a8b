// The machine's drives: which letters exist, their type, file system, free
// space and device facts.
//
// A drive is described by its entry in machine.json's "drives" list (letter,
// type, file_system, ssd, bus, total_bytes, free_bytes, read_only,
// volume_query_error); C always exists, and a drive folder that exists
// without an entry is a fixed NTFS drive. Without "total_bytes"/"free_bytes"
// the sizes come from statvfs of the drive folder.
//
// Staged free space: "free_bytes" is what GetDiskFreeSpaceExW reports, and it
// is also the room the drive's files have: a write or a file extension that
// would make the files in the drive folder hold more than "free_bytes" bytes
// in total fails with ERROR_DISK_FULL, nothing written.
//
// A read-only drive ("read_only": true, or type "cdrom") refuses every change
// with ERROR_WRITE_PROTECT (ERROR_ACCESS_DENIED for a CD-ROM drive) and shows
// FILE_ATTRIBUTE_READONLY on every entry.
#pragma once

#include <optional>

#include "platform/win_types.h"

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// File-system flags of GetVolumeInformationW.
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x00000008;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;

// The storage bus of a drive, numbered as Windows' STORAGE_BUS_TYPE.
enum class StorageBusType : DWORD {
  kUnknown = 0,
  kAtapi = 2,
  kUsb = 7,
  kSata = 11,
  kNvme = 17,
};

// What the queries a program sends to a volume's physical disk answer: its
// bus (the storage-device property), and the three answers that tell a
// solid-state disk: the TRIM property, the seek-penalty property and word
// 217 of the ATA IDENTIFY data (nominal media rotation rate: 1 for a
// solid-state disk, else revolutions per minute, 0 when not reported). An
// empty answer is a query that fails (a disk that does not answer ATA
// pass-through, say). `disk_number` is the physical disk that holds the
// volume ("\\.\PhysicalDriveN").
struct DriveDevice {
  StorageBusType bus = StorageBusType::kUnknown;
  DWORD disk_number = 0;
  std::optional<bool> trim_enabled;
  std::optional<bool> seek_penalty;
  std::optional<WORD> rotation_rate;
};

namespace platform {

// Bit n set for each existing drive 'A' + n.
DWORD GetLogicalDrives();
// "C:\", "D:\" ... each with its terminator and one more at the end. Returns
// the characters written without the last terminator, or the size needed
// (without that terminator) when `size` is too small.
DWORD GetLogicalDriveStringsW(DWORD size, wchar_t* buffer);

// Type of the drive whose root is given ("C:\", "C:/" or "C:"; null is the
// current directory's drive): DRIVE_NO_ROOT_DIR for a missing drive or a path
// that is not a root.
UINT GetDriveTypeW(const wchar_t* root);

// Volume label (empty), a serial number made from the letter, maximum name
// length 255, flags and the file-system name ("NTFS" unless staged); the
// flags carry FILE_READ_ONLY_VOLUME for a read-only drive. Fails with
// ERROR_PATH_NOT_FOUND for a missing drive, ERROR_BAD_LENGTH for a buffer
// too small, and with the drive's "volume_query_error" (a Win32 code) for a
// volume staged not to answer the query while its files can be reached.
BOOL GetVolumeInformationW(const wchar_t* root, wchar_t* volume_name, DWORD volume_name_size, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags, wchar_t* file_system_name,
                           DWORD file_system_name_size);

// Free and total bytes of the drive that holds `directory` (an existing
// folder; null is the current directory). Any argument may be null.
BOOL GetDiskFreeSpaceExW(const wchar_t* directory, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* total_free);

// The device facts of a drive from machine.json: "bus" ("sata", "nvme",
// "usb" or "atapi", default "sata"); "disk" (the physical disk number,
// default the drive's place among the machine's drives counting from 0);
// "trim", "seek_penalty" (true or false; null: the query fails) and
// "rotation_rate" (the IDENTIFY word; null: the query fails). Unstaged
// answers follow "ssd" (default true): a solid-state disk has TRIM enabled
// and no seek penalty, another disk the reverse; on a SATA or ATAPI bus the
// IDENTIFY word is 1 for a solid-state disk and 7200 for another, on any
// other bus that query fails. Nothing (last error ERROR_FILE_NOT_FOUND) when
// the drive does not exist.
std::optional<DriveDevice> QueryDriveDevice(wchar_t letter);

// --- Used by the layer's file calls. ---

// ERROR_SUCCESS when the drive may be changed, else the error a change gets.
DWORD DriveWriteError(wchar_t letter);
// ERROR_SUCCESS when the drive's files may grow by `growth` bytes, else
// ERROR_DISK_FULL. A success counts the growth as used.
DWORD ReserveDriveSpace(wchar_t letter, ULONGLONG growth);
// Whether the machine stages the drive's free space (its "free_bytes"), so
// that growth is to be reserved; else the host's own space decides.
bool DriveSpaceIsStaged(wchar_t letter);
// Tells the space accounting that files of the drive shrank or went away.
void NoteDriveShrank(wchar_t letter);

}  // namespace platform
