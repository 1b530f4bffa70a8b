/*
 * Emulates the Windows service control manager over a JSON table in the machine folder:
 * services.json once any call has changed it, else machine.json's staged "services" list. Every
 * table call takes TableLock, loads the whole table, finds the entry by name without regard to
 * case, and rewrites the whole file when it changes something. Manager and service handles live in
 * the shared handle table. A service handle keeps only the name, so each call looks the entry up
 * again and reports a service deleted meanwhile as ERROR_SERVICE_MARKED_FOR_DELETE. Starting a
 * driver loads its image, and RunningKernelDriverImages reports the running drivers' images.
 */
#include "platform/services.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/devices.h"
#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

std::mutex g_table_lock;

// The table is read, changed and written under this process's lock and a
// host file lock that the machine's other processes take too.
class TableLock {
 public:
  // hold_ is declared before fd_, so the mutex is taken before the file lock. The destructor body
  // closes the file before hold_ is destroyed, so the file lock is always released before the
  // mutex.
  TableLock() : hold_(g_table_lock) {
    const std::string path = (MachineRoot() / "services.json.lock").string();
    // When the lock file cannot be opened, fd_ stays -1 and only this process's mutex is held.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // Retries only when a signal interrupted the wait; any other flock error proceeds without
      // the file lock.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~TableLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  std::lock_guard<std::mutex> hold_;
  int fd_ = -1;
};

std::filesystem::path TablePath() { return MachineRoot() / "services.json"; }

// The current table: services.json when changes were made, else machine.json's.
nlohmann::json LoadTable() {
  std::ifstream in(TablePath(), std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions turns bad text into a discarded value, which is not an array, so
    // a corrupt or non-array services.json falls back like a missing one.
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_array()) return parsed;
  }
  // Once services.json exists, later edits to machine.json's "services" are no longer read.
  auto config = MachineConfig();
  const nlohmann::json* staged = MachineValue(*config, "services");
  return staged != nullptr && staged->is_array() ? *staged : nlohmann::json::array();
}

void SaveTable(const nlohmann::json& table) {
  const std::filesystem::path path = TablePath();
  // The table is written to a temporary file and renamed over services.json, so a reader sees
  // either the old table or the new one, never a partial write. A failed rename is ignored and
  // leaves the previous table in place.
  const std::filesystem::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << table.dump();
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
}

// Returns the first entry whose "name" matches in any case; entries that are not objects or lack a
// string name are skipped. The pointer points into `table` and lasts only while `table` is
// unchanged.
nlohmann::json* FindService(nlohmann::json& table, const std::wstring& name) {
  for (auto& entry : table) {
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
        EqualsNoCase(Utf8ToWide(entry["name"].get<std::string>()), name)) {
      return &entry;
    }
  }
  return nullptr;
}

// A missing "state" counts as running, and so does any value other than "stopped". Staged services
// therefore start out running unless they say otherwise.
bool Running(const nlohmann::json& entry) { return entry.value("state", std::string("running")) != "stopped"; }

class ManagerObject : public HandleObject {
 public:
  explicit ManagerObject(DWORD access) : access(access) {}
  HandleKind Kind() const override { return HandleKind::kOther; }
  DWORD access;
};

class ServiceObject : public HandleObject {
 public:
  ServiceObject(std::wstring name, DWORD access) : name(std::move(name)), access(access) {}
  HandleKind Kind() const override { return HandleKind::kOther; }
  std::wstring name;
  DWORD access;
};

// Only unsigned JSON numbers count, so a negative or fractional value gives `fallback`. The DWORDs
// CreateServiceW stores are unsigned and read back as stored.
DWORD NumberField(const nlohmann::json& entry, const char* key, DWORD fallback) {
  const auto value = entry.find(key);
  return value != entry.end() && value->is_number_unsigned() ? value->get<DWORD>() : fallback;
}

std::wstring TextField(const nlohmann::json& entry, const char* key) {
  const auto value = entry.find(key);
  return value != entry.end() && value->is_string() ? Utf8ToWide(value->get<std::string>()) : std::wstring();
}

// Services staged without a type are shown as kernel drivers.
DWORD ServiceType(const nlohmann::json& entry) {
  return NumberField(entry, "type", SERVICE_KERNEL_DRIVER);
}

bool IsDriverType(DWORD type) { return type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER; }

void FillStatus(const nlohmann::json& entry, SERVICE_STATUS* status) {
  if (status == nullptr) return;
  *status = SERVICE_STATUS();
  status->dwServiceType = ServiceType(entry);
  status->dwCurrentState = Running(entry) ? SERVICE_RUNNING : SERVICE_STOPPED;
  // 1 is SERVICE_ACCEPT_STOP, which matches ControlService accepting a stop only while the service
  // runs.
  status->dwControlsAccepted = Running(entry) ? 1 : 0;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

SC_HANDLE OpenSCManagerW(const wchar_t* machine_name, const wchar_t* /*database_name*/, DWORD desired_access) {
  // Any non-empty machine name is treated as a remote machine and refused; database_name is
  // ignored.
  if (machine_name != nullptr && machine_name[0] != L'\0') {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const DWORD plain = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  // Connect and enumerate are open to every process, while any other right needs elevation. For
  // example, SC_MANAGER_CREATE_SERVICE asked by a process that is not elevated fails here.
  if ((desired_access & ~plain) != 0 && !IsProcessElevated()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // A request holding every bit of SC_MANAGER_ALL_ACCESS is stored as exactly
  // SC_MANAGER_ALL_ACCESS, dropping any extra bits.
  if ((desired_access & SC_MANAGER_ALL_ACCESS) == SC_MANAGER_ALL_ACCESS) desired_access = SC_MANAGER_ALL_ACCESS;
  return InsertHandle(std::make_shared<ManagerObject>(desired_access));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* service_name, DWORD desired_access) {
  if (GetHandleAs<ManagerObject>(manager) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (service_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  TableLock hold;
  nlohmann::json table = LoadTable();
  // The service must exist when it is opened; later calls look it up again by name.
  if (FindService(table, service_name) == nullptr) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  // The access asked for is recorded as given; StartServiceW checks it for SERVICE_START.
  return InsertHandle(std::make_shared<ServiceObject>(service_name, desired_access));
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, const wchar_t* service_name, const wchar_t* display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type, DWORD error_control,
                         const wchar_t* binary_path_name, const wchar_t*, DWORD*, const wchar_t*, const wchar_t*,
                         const wchar_t*) {
  auto owner = GetHandleAs<ManagerObject>(manager);
  if (owner == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((owner->access & SC_MANAGER_CREATE_SERVICE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (service_name == nullptr || service_name[0] == L'\0') {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Only the exact values are accepted, so a type combined with another flag, such as
  // SERVICE_WIN32_OWN_PROCESS with SERVICE_INTERACTIVE_PROCESS, fails as ERROR_INVALID_PARAMETER.
  const bool known_type = IsDriverType(service_type) || service_type == SERVICE_WIN32_OWN_PROCESS ||
                          service_type == SERVICE_WIN32_SHARE_PROCESS;
  if (!known_type || start_type > SERVICE_DISABLED || error_control > SERVICE_ERROR_CRITICAL ||
      binary_path_name == nullptr || binary_path_name[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  TableLock hold;
  nlohmann::json table = LoadTable();
  // The match ignores case, so creating "Foo" when "FOO" exists fails with ERROR_SERVICE_EXISTS.
  if (FindService(table, service_name) != nullptr) {
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  // A new service starts stopped, and its display name falls back to the service name. The
  // parameters after binary_path_name are not stored.
  nlohmann::json entry = {{"name", WideToUtf8(service_name)},
                          {"display_name", WideToUtf8(display_name != nullptr ? display_name : service_name)},
                          {"state", "stopped"},
                          {"type", service_type},
                          {"start_type", start_type},
                          {"error_control", error_control},
                          {"image_path", WideToUtf8(binary_path_name)}};
  table.push_back(std::move(entry));
  SaveTable(table);
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<ServiceObject>(service_name, desired_access));
}

BOOL StartServiceW(SC_HANDLE service, DWORD, const wchar_t**) {
  auto object = GetHandleAs<ServiceObject>(service);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // The checks run in a fixed order: handle, access, existence, already running, disabled, then
  // the driver load. The first failure decides the error.
  if ((object->access & SERVICE_START) == 0) return Fail(ERROR_ACCESS_DENIED);
  TableLock hold;
  nlohmann::json table = LoadTable();
  nlohmann::json* entry = FindService(table, object->name);
  if (entry == nullptr) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (Running(*entry)) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  // An entry without "start_type" counts as demand-start.
  if (NumberField(*entry, "start_type", SERVICE_DEMAND_START) == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  if (IsDriverType(ServiceType(*entry))) {
    const DWORD loaded = LoadKernelDriver(TextField(*entry, "image_path"));
    // A failed driver load returns before the table is saved, so the service stays stopped.
    if (loaded != ERROR_SUCCESS) return Fail(loaded);
  }
  (*entry)["state"] = "running";
  SaveTable(table);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  auto object = GetHandleAs<ServiceObject>(service);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
  TableLock hold;
  nlohmann::json table = LoadTable();
  const nlohmann::json* entry = FindService(table, object->name);
  if (entry == nullptr) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // A null `status` is allowed (FillStatus skips it); the last error is left untouched on success.
  FillStatus(*entry, status);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  auto object = GetHandleAs<ServiceObject>(service);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
  TableLock hold;
  nlohmann::json table = LoadTable();
  nlohmann::json* entry = FindService(table, object->name);
  if (entry == nullptr) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // Interrogation reports the status in any state and changes nothing.
  if (control == SERVICE_CONTROL_INTERROGATE) {
    FillStatus(*entry, status);
    return TRUE;
  }
  if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
  if (!Running(*entry)) {
    FillStatus(*entry, status);
    return Fail(ERROR_SERVICE_NOT_ACTIVE);
  }
  // A staged "stop_fails" entry makes every stop time out with the service still running.
  if (entry->value("stop_fails", false)) {
    FillStatus(*entry, status);
    return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  (*entry)["state"] = "stopped";
  SaveTable(table);
  FillStatus(*entry, status);
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  auto object = GetHandleAs<ServiceObject>(service);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
  TableLock hold;
  nlohmann::json table = LoadTable();
  nlohmann::json kept = nlohmann::json::array();
  bool found = false;
  // Only the first matching entry is dropped; a second staged entry of the same name stays and is
  // found by later calls. Open handles to the service stay valid but their calls then fail with
  // ERROR_SERVICE_MARKED_FOR_DELETE.
  for (auto& entry : table) {
    if (!found && entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
        EqualsNoCase(Utf8ToWide(entry["name"].get<std::string>()), object->name)) {
      found = true;
      continue;
    }
    kept.push_back(entry);
  }
  if (!found) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  SaveTable(kept);
  return TRUE;
}

std::vector<std::wstring> RunningKernelDriverImages() {
  std::vector<std::wstring> images;
  TableLock hold;
  const nlohmann::json table = LoadTable();
  for (const auto& entry : table) {
    // Stopped services, non-driver types and entries without an image path are skipped; an entry
    // without a type counts as a driver.
    if (!entry.is_object() || !Running(entry) || !IsDriverType(ServiceType(entry))) continue;
    std::wstring image = TextField(entry, "image_path");
    if (!image.empty()) images.push_back(std::move(image));
  }
  return images;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  // Only manager and service handles are closed here; any other handle is refused rather than
  // passed to CloseHandle.
  if (GetHandleAs<ServiceObject>(handle) == nullptr && GetHandleAs<ManagerObject>(handle) == nullptr) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return CloseHandle(handle);
}

}  // namespace platform
