/*
 * Emulates kernel drivers and their devices from machine.json's "kernel_drivers" table. FindDriver
 * looks up an image's entry by file name, ignoring case. LoadKernelDriver uses it to decide
 * whether an image may start. OpenDevice matches a "\\.\Name" path against the devices of the
 * running driver images and stores a copy of that driver's facts in a new handle. DeviceIoControl
 * answers from that copy and logs every call through NoteControl, while reparse-point requests on
 * other handles go to the symbolic-link code.
 */
#include "platform/devices.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// Both slash kinds count, so "//./Name" passes IsDevicePath just as "\\.\Name" does.
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// What the machine says about one driver image.
struct DriverFacts {
  // Device name without the "\\.\" prefix; empty means the driver serves no device and OpenDevice
  // skips it.
  std::wstring device;
  // Copied into the first four bytes of the output of every successful I/O control.
  DWORD reply = 0;
  // ERROR_SUCCESS unless staged; returned as is by LoadKernelDriver.
  DWORD start_error = ERROR_SUCCESS;
  DWORD ioctl_error = ERROR_SUCCESS;
};

// A missing key or a non-integer value yields ERROR_SUCCESS, so "no failure staged" and "staged as
// 0" read the same.
DWORD Code(const nlohmann::json& entry, const char* key) {
  const auto value = entry.find(key);
  return value != entry.end() && value->is_number_integer() ? static_cast<DWORD>(value->get<std::int64_t>())
                                                            : ERROR_SUCCESS;
}

// Returns the first key of "kernel_drivers" equal to file_name, ignoring case, that holds an
// object; a missing or non-object section, or no match, gives nullopt.
std::optional<DriverFacts> FindDriver(const std::wstring& file_name) {
  auto config = MachineConfig();
  const nlohmann::json* drivers = MachineValue(*config, "kernel_drivers");
  if (drivers == nullptr || !drivers->is_object()) return std::nullopt;
  for (const auto& [name, entry] : drivers->items()) {
    if (!entry.is_object() || !EqualsNoCase(Utf8ToWide(name), file_name)) continue;
    DriverFacts facts;
    const auto device = entry.find("device");
    if (device != entry.end() && device->is_string()) facts.device = Utf8ToWide(device->get<std::string>());
    const auto reply = entry.find("reply");
    if (reply != entry.end() && reply->is_number_integer()) {
      facts.reply = static_cast<DWORD>(reply->get<std::int64_t>());
    }
    facts.start_error = Code(entry, "start_error");
    facts.ioctl_error = Code(entry, "ioctl_error");
    return facts;
  }
  return std::nullopt;
}

// Text after the last slash of either kind: "C:\Windows\System32\drivers\x.sys" gives "x.sys"; a
// path without separators comes back whole.
std::wstring FileNameOf(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// The Windows path of a driver image as the service table keeps it.
std::wstring ImageFilePath(const std::wstring& image_path) {
  std::wstring path = image_path;
  if (path.size() >= 4 && path.compare(0, 4, L"\\??\\") == 0) path.erase(0, 4);
  // Only the drive-letter form counts as absolute; anything else goes under the Windows folder
  // with its leading separators dropped, e.g. "System32\drivers\x.sys" becomes
  // "<windows>\System32\drivers\x.sys".
  const bool absolute = path.size() >= 2 && path[1] == L':';
  if (!absolute) {
    wchar_t windows[MAX_PATH] = {};
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    // A failed call (0) or a length that does not fit leaves the base empty, so the result starts
    // with "\".
    std::wstring base(windows, length < MAX_PATH ? length : 0);
    while (!path.empty() && IsSeparator(path.front())) path.erase(0, 1);
    path = base + L"\\" + path;
  }
  return path;
}

// Handle payload of an opened device; it holds its own copy of the facts, so later changes to the
// driver table do not change its answers.
class DeviceObject : public HandleObject {
 public:
  DeviceObject(std::wstring name, DriverFacts facts) : name(std::move(name)), facts(std::move(facts)) {}
  HandleKind Kind() const override { return HandleKind::kOther; }
  std::wstring name;
  DriverFacts facts;
};

// Appends one JSON line per call; the input is written as two lower-case hex digits per byte
// ({0x01, 0xAB} gives "01ab"), and a null input gives "". The static mutex serializes appends only
// among this process's threads.
void NoteControl(const DeviceObject& device, DWORD code, const void* in, DWORD in_size, DWORD out_size) {
  static std::mutex lock;
  std::string input;
  const auto* bytes = static_cast<const unsigned char*>(in);
  for (DWORD k = 0; bytes != nullptr && k < in_size; ++k) input += fmt::format("{:02x}", bytes[k]);
  nlohmann::json line = {
      {"code", code}, {"device", WideToUtf8(device.name)}, {"input", input}, {"output_size", out_size}};
  std::lock_guard<std::mutex> hold(lock);
  std::ofstream out(MachineRoot() / "device_io.jsonl", std::ios::binary | std::ios::app);
  out << line.dump() << '\n';
}

}  // namespace

// Needs separator, separator, '.', separator and at least one more character: "\\.\InfoDriver"
// passes, while "\\.\C:" and "\\.\Pipe\x" do not.
bool IsDevicePath(const wchar_t* name) {
  if (name == nullptr) return false;
  const std::wstring_view path(name);
  if (path.size() < 5 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || path[2] != L'.' || !IsSeparator(path[3])) {
    return false;
  }
  const std::wstring_view rest = path.substr(4);
  if (rest.size() >= 2 && rest[1] == L':') return false;  // "\\.\C:\..." is a file path
  return rest.find_first_of(L"\\/") == std::wstring_view::npos;
}

HANDLE OpenDevice(const wchar_t* name, DWORD, DWORD, DWORD) {
  if (!IsDevicePath(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // Skips the four-character prefix already checked by IsDevicePath.
  const std::wstring device(name + 4);
  for (const std::wstring& image : RunningKernelDriverImages()) {
    std::optional<DriverFacts> facts = FindDriver(FileNameOf(image));
    // The first running image whose driver's device matches, ignoring case, wins; the handle keeps
    // the configured spelling, not the caller's.
    if (!facts.has_value() || facts->device.empty() || !EqualsNoCase(facts->device, device)) continue;
    SetLastError(ERROR_SUCCESS);
    std::wstring served = facts->device;
    return InsertHandle(std::make_shared<DeviceObject>(std::move(served), std::move(*facts)));
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

// The reparse-point forms are tested before handles that are not devices are rejected, so file and
// folder handles reach the symbolic-link code, but only in those exact shapes (no overlapped, no
// input for GET, no output for SET).
BOOL DeviceIoControl(HANDLE device, DWORD control_code, const void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned, OVERLAPPED* overlapped) {
  auto object = GetHandleAs<DeviceObject>(device);
  if (object == nullptr && control_code == FSCTL_GET_REPARSE_POINT && overlapped == nullptr && in == nullptr &&
      in_size == 0) {
    return ReadReparsePoint(device, out, out_size, returned);
  }
  if (object == nullptr && control_code == FSCTL_SET_REPARSE_POINT && overlapped == nullptr && out == nullptr &&
      out_size == 0) {
    if (returned != nullptr) *returned = 0;
    return WriteReparsePoint(device, in, in_size);
  }
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (overlapped != nullptr || (in == nullptr && in_size != 0) || (out == nullptr && out_size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The byte count is cleared and the call is logged before the staged error and the buffer check,
  // so failing calls are recorded too.
  if (returned != nullptr) *returned = 0;
  NoteControl(*object, control_code, in, in_size, out_size);
  if (object->facts.ioctl_error != ERROR_SUCCESS) {
    SetLastError(object->facts.ioctl_error);
    return FALSE;
  }
  // Every reply is one DWORD; an output below four bytes fails after logging.
  if (out_size < sizeof(DWORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const DWORD reply = object->facts.reply;
  std::memcpy(out, &reply, sizeof(reply));
  if (returned != nullptr) *returned = sizeof(reply);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Checks the resolved path on the file system first; every attribute failure other than
// ERROR_PATH_NOT_FOUND reports ERROR_FILE_NOT_FOUND, and a folder reports ERROR_ACCESS_DENIED. A
// known image gives its start_error, ERROR_SUCCESS when none is staged.
DWORD LoadKernelDriver(const std::wstring& image_path) {
  const std::wstring path = ImageFilePath(image_path);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_ACCESS_DENIED;
  const std::optional<DriverFacts> facts = FindDriver(FileNameOf(path));
  if (!facts.has_value()) return ERROR_BAD_EXE_FORMAT;
  return facts->start_error;
}

}  // namespace platform
