#include "platform/services.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

std::mutex g_table_lock;

std::filesystem::path TablePath() { return MachineRoot() / "services.json"; }

// The current table: services.json when changes were made, else machine.json's.
nlohmann::json LoadTable() {
  std::ifstream in(TablePath(), std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_array()) return parsed;
  }
  auto config = MachineConfig();
  const nlohmann::json* staged = MachineValue(*config, "services");
  return staged != nullptr && staged->is_array() ? *staged : nlohmann::json::array();
}

void SaveTable(const nlohmann::json& table) {
  const std::filesystem::path path = TablePath();
  const std::filesystem::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << table.dump();
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
}

nlohmann::json* FindService(nlohmann::json& table, const std::wstring& name) {
  for (auto& entry : table) {
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
        EqualsNoCase(Utf8ToWide(entry["name"].get<std::string>()), name)) {
      return &entry;
    }
  }
  return nullptr;
}

bool Running(const nlohmann::json& entry) { return entry.value("state", std::string("running")) != "stopped"; }

class ManagerObject : public HandleObject {
 public:
  HandleKind Kind() const override { return HandleKind::kOther; }
};

class ServiceObject : public HandleObject {
 public:
  explicit ServiceObject(std::wstring name) : name(std::move(name)) {}
  HandleKind Kind() const override { return HandleKind::kOther; }
  std::wstring name;
};

void FillStatus(const nlohmann::json& entry, SERVICE_STATUS* status) {
  if (status == nullptr) return;
  *status = SERVICE_STATUS();
  status->dwServiceType = SERVICE_KERNEL_DRIVER;
  status->dwCurrentState = Running(entry) ? SERVICE_RUNNING : SERVICE_STOPPED;
  status->dwControlsAccepted = Running(entry) ? 1 : 0;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

SC_HANDLE OpenSCManagerW(const wchar_t* machine_name, const wchar_t* /*database_name*/, DWORD desired_access) {
  if (machine_name != nullptr && machine_name[0] != L'\0') {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const DWORD plain = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  if ((desired_access & ~plain) != 0 && !IsProcessElevated()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return InsertHandle(std::make_shared<ManagerObject>());
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* service_name, DWORD /*desired_access*/) {
  if (GetHandleAs<ManagerObject>(manager) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (service_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(g_table_lock);
  nlohmann::json table = LoadTable();
  if (FindService(table, service_name) == nullptr) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return InsertHandle(std::make_shared<ServiceObject>(service_name));
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  auto object = GetHandleAs<ServiceObject>(service);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> hold(g_table_lock);
  nlohmann::json table = LoadTable();
  const nlohmann::json* entry = FindService(table, object->name);
  if (entry == nullptr) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  FillStatus(*entry, status);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  auto object = GetHandleAs<ServiceObject>(service);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> hold(g_table_lock);
  nlohmann::json table = LoadTable();
  nlohmann::json* entry = FindService(table, object->name);
  if (entry == nullptr) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (control == SERVICE_CONTROL_INTERROGATE) {
    FillStatus(*entry, status);
    return TRUE;
  }
  if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
  if (!Running(*entry)) {
    FillStatus(*entry, status);
    return Fail(ERROR_SERVICE_NOT_ACTIVE);
  }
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
  std::lock_guard<std::mutex> hold(g_table_lock);
  nlohmann::json table = LoadTable();
  nlohmann::json kept = nlohmann::json::array();
  bool found = false;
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

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (GetHandleAs<ServiceObject>(handle) == nullptr && GetHandleAs<ManagerObject>(handle) == nullptr) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return CloseHandle(handle);
}

}  // namespace platform
