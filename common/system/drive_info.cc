/*
 * Judges local drives for the installer by asking Windows for each letter's drive type, file
 * system, free space and device facts (bus, rotation rate, TRIM, seek penalty).
 * PickDriveWithMostFreeSpace and ListFixedDrives walk the logical-drive bitmask and filter drives
 * through these helpers. The SSD and USB tests look up the disk device behind the path's first
 * letter. The image folder's bus type is kept in a process-wide atomic, set by
 * QueryImageDiskBusType and read by ImageDiskBusType.
 */
#include "common/system/drive_info.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <atomic>
#include <cwctype>

#include "base/file_io.h"
#include "base/scoped_handle.h"
#include "common/env/multi_inst.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/known_folders.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// The value is 0 until QueryImageDiskBusType stores one, and 0 again whenever that query fails. It
// is atomic so readers on other threads always see a whole value.
std::atomic<std::int32_t> g_image_disk_bus_type{0};

wchar_t UpperLetter(wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); }

std::optional<DriveDevice> DeviceOfPath(const std::wstring& path) {
  if (path.empty()) return std::nullopt;
  // Only the path's first character is taken as its drive letter.
  return platform::QueryDriveDevice(UpperLetter(path[0]));
}

// The first letter of the Windows folder, upper case.
wchar_t WindowsLetter() {
  wchar_t buffer[MAX_PATH] = {};
  // Zero when the folder cannot be read. No letter equals zero, so IsOnWindowsDrive is then false
  // and no listed drive is marked as system.
  if (platform::GetWindowsDirectoryW(buffer, MAX_PATH) == 0) return 0;
  return UpperLetter(buffer[0]);
}

}  // namespace

bool IsUsbDriveLetter(wchar_t letter) {
  const std::optional<DriveDevice> device = platform::QueryDriveDevice(letter);
  return device.has_value() && device->bus == StorageBusType::kUsb;
}

bool IsDriveWritable(wchar_t letter) {
  const std::wstring root = fmt::format(L"{}:\\", letter);
  const DWORD attributes = platform::GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
  // A volume that reports its flags is judged by them: nothing is written
  // at its root. Only one that does not is tried with a test file.
  DWORD flags = 0;
  if (platform::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return (flags & FILE_READ_ONLY_VOLUME) == 0;
  }
  const std::wstring test_file = fmt::format(L"{}\\veltris_temp.txt", root);
  // Anyone who can write the drive can plant a link, or a file sharing its
  // bytes with another name, at that name: whatever stands there goes first
  // (a link as the link), and the test file is a new one, made where a link
  // that comes meanwhile is not followed.
  platform::DeleteFileW(test_file.c_str());
  ScopedHandle file(platform::CreateFileW(test_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // Any failure to create the file, whatever its cause, is read as not writable.
  if (!file) return false;
  // 56 characters and their terminator: 114 bytes.
  const std::wstring text = L"Veltris checks that this drive can be written: test file";
  std::string bytes = platform::WideToUtf16LeBytes(text);
  bytes.append(2, '\0');
  DWORD written = 0;
  const BOOL ok = platform::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written);
  file.reset();  // closed before it is deleted
  platform::DeleteFileW(test_file.c_str());
  // Only the write's result decides; whether the delete afterwards succeeds is not reported.
  return ok != FALSE;
}

std::optional<std::wstring> GetFileSystemName(wchar_t letter) {
  const std::wstring root = fmt::format(L"{}:\\", letter);
  wchar_t name[MAX_PATH] = {};
  if (!platform::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH)) {
    return std::nullopt;
  }
  return std::wstring(name);
}

bool IsNtfsOrRefs(wchar_t letter) {
  // Anything outside upper-case A to Z, including lower-case letters, gives false before any query
  // is made.
  if (letter < L'A' || letter > L'Z') return false;
  const std::optional<std::wstring> name = GetFileSystemName(letter);
  return name.has_value() && (platform::EqualsNoCase(*name, L"NTFS") || platform::EqualsNoCase(*name, L"ReFS"));
}

DriveChoice PickDriveWithMostFreeSpace() {
  DriveChoice best;
  bool found = false;
  const DWORD drives = platform::GetLogicalDrives();
  for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
    // A and B are never considered. Bit n of the mask is letter 'A'+n; for example, E is bit 4.
    if ((drives & (1u << (letter - L'A'))) == 0) continue;
    const std::wstring root = std::wstring(1, letter) + L":\\";
    if (platform::GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
    if (!IsNtfsOrRefs(letter) || IsUsbDriveLetter(letter) || !IsDriveWritable(letter)) continue;
    ULARGE_INTEGER free_to_caller{};
    if (!platform::GetDiskFreeSpaceExW(root.c_str(), &free_to_caller, nullptr, nullptr)) continue;
    // Using >= lets a later letter win a tie: if C and E both have 50 GB free, E is chosen.
    if (!found || free_to_caller.QuadPart >= best.free_bytes) {
      best.free_bytes = free_to_caller.QuadPart;
      best.letter = letter;
      found = true;
    }
  }
  // When nothing qualifies, best keeps its defaults, 0 bytes and 'C', which is the same result as
  // a qualifying C with 0 free bytes.
  return best;
}

std::vector<DriveInfo> ListFixedDrives(std::uint64_t minimum_free_bytes) {
  std::vector<DriveInfo> list;
  const DWORD drives = platform::GetLogicalDrives();
  const wchar_t windows_letter = WindowsLetter();
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    if ((drives & (1u << (letter - L'A'))) == 0) continue;
    // Roots here use a forward slash, as in "C:/", unlike the "C:\" used by the other functions;
    // this form is what DriveInfo.root holds.
    const std::wstring root = std::wstring(1, letter) + L":/";
    if (platform::GetDriveTypeW(root.c_str()) != DRIVE_FIXED || !IsNtfsOrRefs(letter)) continue;
    ULARGE_INTEGER free_to_caller{}, total{};
    if (!platform::GetDiskFreeSpaceExW(root.c_str(), &free_to_caller, &total, nullptr)) continue;
    DriveInfo info;
    info.root = root;
    info.total_bytes = total.QuadPart;
    info.free_bytes = free_to_caller.QuadPart;
    info.is_system = letter == windows_letter;
    info.is_ssd = IsSsdVolume(root);
    info.is_usb = IsUsbVolume(root);
    // The minimum is compared with the bytes available to the caller, not the volume total; a
    // minimum of 0 marks every listed drive as having enough space.
    info.has_enough_space = info.free_bytes >= minimum_free_bytes;
    list.push_back(info);
  }
  return list;
}

std::wstring GetPhysicalDrivePath(const std::wstring& path) {
  const std::optional<DriveDevice> device = DeviceOfPath(path);
  if (!device.has_value()) return std::wstring();
  return fmt::format(L"\\\\.\\PhysicalDrive{}", device->disk_number);
}

bool IsSsdVolume(const std::wstring& path) {
  if (GetPhysicalDrivePath(path).empty()) return false;
  const std::optional<DriveDevice> device = DeviceOfPath(path);
  if (!device.has_value()) return false;
  // The IDENTIFY word decides when the disk answers it; else TRIM without a
  // seek penalty.
  if (device->rotation_rate.has_value()) return *device->rotation_rate == 1;
  // Unknown TRIM counts as absent and an unknown seek penalty counts as present, so missing facts
  // lean towards not an SSD.
  return device->trim_enabled.value_or(false) && !device->seek_penalty.value_or(true);
}

bool IsUsbVolume(const std::wstring& path) {
  if (GetPhysicalDrivePath(path).empty()) return false;
  const std::optional<DriveDevice> device = DeviceOfPath(path);
  return device.has_value() && device->bus == StorageBusType::kUsb;
}

bool IsOnWindowsDrive(const std::wstring& path) {
  return !path.empty() && UpperLetter(path[0]) == WindowsLetter();
}

void QueryImageDiskBusType() {
  const std::wstring image_dir = MultiInst::Instance().ComponentDir(kComponentImage, false);
  const std::optional<DriveDevice> device = DeviceOfPath(image_dir);
  // The bus enum is stored as its integer value, and 0 also stands for a failed query.
  g_image_disk_bus_type.store(device.has_value() ? static_cast<std::int32_t>(device->bus) : 0);
}

std::int32_t ImageDiskBusType() { return g_image_disk_bus_type.load(); }
