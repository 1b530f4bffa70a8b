/*
 * Implements the registry calls over a RegistryStore database kept in the machine root. One
 * process-wide Registry holds the store, the table of open key handles and a generation counter.
 * Every call runs in Run, which takes the lock, opens or reopens the store, and wraps the body in
 * a transaction that commits only on success. Handles keep a hive and a path; HKEY_CLASSES_ROOT is
 * a merged view of the user's and the machine's Software\Classes, resolved again on each call.
 * Writes to the machine hive and to other users' keys need an elevated process, real or set by
 * RegActAsElevated.
 */
#include "platform/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/environment.h"
#include "platform/machine.h"
#include "platform/registry_store.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// EnsureStore reopens the store whenever this file's full path under the machine root changes.
constexpr const char* kDatabaseName = "registry.db";
// Used by RegistryUserSid when the machine sets no windows/user_sid.
constexpr const char* kDefaultUserSid = "S-1-5-21-2127521184-1604012920-1887927527-1001";

// Standard and generic rights, as far as key handles use them.
constexpr REGSAM kDelete = 0x00010000;
constexpr REGSAM kWriteDac = 0x00040000;
constexpr REGSAM kWriteOwner = 0x00080000;
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericRead = 0x80000000;
// A requested mask holding any of these rights makes open and create check elevation.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | kWriteDac | kWriteOwner;

using Path = std::vector<std::wstring>;

enum class Hive { kMachine, kUser, kUsers, kClasses };

// The generation ties a handle to the store it was made against; GetBase refuses handles of an
// older generation with ERROR_INVALID_HANDLE.
struct KeyHandle {
  Hive hive = Hive::kMachine;
  Path path;              // below the hive's root, in the native view
  std::int64_t id = 0;    // the key's row; unused for the classes view
  REGSAM access = 0;
  std::uint64_t generation = 0;
};

struct Registry {
  std::mutex mu;
  std::unique_ptr<RegistryStore> store;
  std::filesystem::path file;
  pid_t pid = 0;
  std::uint64_t generation = 0;
  std::unordered_map<std::uintptr_t, KeyHandle> handles;
  // Handle values step by 4 from here, so the first handle is 0x10000004.
  std::uintptr_t next = 0x10000000;
  bool act_elevated = false;
  std::wstring user_sid;
};

Registry& Reg() {
  static Registry* registry = new Registry();  // used by late threads; never destroyed
  return *registry;
}

// The store of the current machine, opened again when the machine changes
// (its handles die with it) or in a forked child (which must not use its
// parent's connection; that one is left alone, not closed).
LONG EnsureStore(Registry& r) {
  std::filesystem::path file = MachineRoot() / kDatabaseName;
  // A store opened by another pid was inherited across fork.
  bool forked = r.store && r.pid != ::getpid();
  if (r.store && file == r.file && !forked) return ERROR_SUCCESS;
  // In the forked case the handle table and generation are kept, so handles the parent opened keep
  // working in the child.
  if (forked) {
    (void)r.store.release();
  } else {
    r.store.reset();
    r.handles.clear();
    // Bumping the generation invalidates every earlier handle, even one that would otherwise still
    // be found in the table.
    ++r.generation;
  }
  r.file = file;
  r.pid = ::getpid();
  r.user_sid = RegistryUserSid();
  try {
    r.store = std::make_unique<RegistryStore>(file, r.user_sid);
  } catch (const std::exception&) {
    r.store.reset();
    return ERROR_REGISTRY_IO_FAILED;
  }
  return ERROR_SUCCESS;
}

// Runs one call in one transaction; a failed write leaves nothing behind.
template <typename Body>
LONG Run(bool write, Body&& body) {
  auto& r = Reg();
  // The lock is held for the whole transaction, so calls never interleave.
  std::lock_guard<std::mutex> lock(r.mu);
  if (LONG rc = EnsureStore(r); rc != ERROR_SUCCESS) return rc;
  RegistryStore& store = *r.store;
  try {
    store.Begin(write);
  } catch (const std::exception&) {
    return ERROR_REGISTRY_IO_FAILED;
  }
  try {
    LONG rc = body(r, store);
    // Any non-success code rolls back, so keys created before a later failure do not remain.
    if (rc == ERROR_SUCCESS) {
      store.Commit();
    } else {
      store.Rollback();
    }
    return rc;
  } catch (const std::exception&) {
    // Exceptions from the store become ERROR_REGISTRY_IO_FAILED after the rollback.
    store.Rollback();
    return ERROR_REGISTRY_IO_FAILED;
  }
}

bool Eq(std::wstring_view a, std::wstring_view b) { return EqualsNoCase(a, b); }
// The upper-cased UTF-8 form is the key used to merge and sort names without regard to case.
std::string Fold(std::wstring_view name) { return WideToUtf8(ToUpperWide(name)); }

REGSAM MapGeneric(REGSAM sam) {
  // Generic bits, MAXIMUM_ALLOWED and the view bits are removed, so the stored access holds only
  // key rights; MAXIMUM_ALLOWED grants all access.
  REGSAM out = sam & ~(kGenericAll | kGenericExecute | kGenericWrite | kGenericRead | kMaximumAllowed | KEY_WOW64_RES);
  if (sam & kGenericRead) out |= KEY_READ;
  if (sam & kGenericWrite) out |= KEY_WRITE;
  if (sam & kGenericExecute) out |= KEY_EXECUTE;
  if (sam & (kGenericAll | kMaximumAllowed)) out |= KEY_ALL_ACCESS;
  return out;
}

// Splits a sub-key path: "\" separates; a trailing one is ignored, a leading
// one or an empty name in the middle is refused.
LONG SplitPath(const wchar_t* sub_key, Path* out) {
  out->clear();
  // A null or empty sub-key gives an empty path, meaning the base key itself.
  if (sub_key == nullptr || *sub_key == L'\0') return ERROR_SUCCESS;
  std::wstring_view rest(sub_key);
  // Example: "a\b\" gives {a, b}, while "\a" and "a\\b" are refused.
  if (rest.front() == L'\\') return ERROR_BAD_PATHNAME;
  while (!rest.empty()) {
    auto pos = rest.find(L'\\');
    std::wstring_view part = rest.substr(0, pos);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    out->emplace_back(part);
    if (pos == std::wstring_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  return ERROR_SUCCESS;
}

// The 32-bit view of HKLM\Software is Software\WOW6432Node; the classes and
// the WOW6432Node key itself are shared by both views.
void ApplyView(Hive hive, REGSAM sam, Path* path) {
  // Example: HKLM with KEY_WOW64_32KEY and Software\Foo becomes Software\WOW6432Node\Foo; a path
  // that already has WOW6432Node second is not redirected twice.
  if (hive != Hive::kMachine || (sam & KEY_WOW64_32KEY) == 0) return;
  if (path->empty() || !Eq((*path)[0], L"Software")) return;
  if (path->size() >= 2 && (Eq((*path)[1], L"WOW6432Node") || Eq((*path)[1], L"Classes"))) return;
  path->insert(path->begin() + 1, L"WOW6432Node");
}

// The classes view has no root row; 0 is returned, and its callers go through ClassesSides.
std::int64_t HiveRoot(Hive hive) {
  switch (hive) {
    case Hive::kMachine:
      return RegistryStore::kMachineRoot;
    case Hive::kUser:
      return RegistryStore::kUserRoot;
    case Hive::kUsers:
      return RegistryStore::kUsersRoot;
    case Hive::kClasses:
      break;
  }
  return 0;
}

std::optional<std::int64_t> Walk(RegistryStore& store, std::int64_t from, const Path& path, size_t count) {
  std::int64_t id = from;
  // Walks at most count components, clipped to the path length, and stops at the first one that is
  // missing.
  for (size_t i = 0; i < count && i < path.size(); ++i) {
    auto child = store.FindChild(id, path[i]);
    if (!child) return std::nullopt;
    id = *child;
  }
  return id;
}

Path ClassesPath(const Path& path) {
  Path full{L"Software", L"Classes"};
  full.insert(full.end(), path.begin(), path.end());
  return full;
}

// The two keys behind a key of the merged classes view.
struct Sides {
  std::optional<std::int64_t> user;
  std::optional<std::int64_t> machine;
};

Sides ClassesSides(RegistryStore& store, const Path& path, size_t count) {
  Path full = ClassesPath(path);
  // The two extra components stand for the Software\Classes prefix that ClassesPath adds.
  size_t n = count + 2;
  return {Walk(store, RegistryStore::kUserRoot, full, n), Walk(store, RegistryStore::kMachineRoot, full, n)};
}

bool Elevated(const Registry& r) { return r.act_elevated || IsCallerElevated(); }

// Whether writing at this place needs an elevated process.
bool NeedsElevation(const Registry& r, Hive hive, const Path& path) {
  // The machine hive always needs elevation, and so does HKEY_USERS, except within the current
  // user's own SID; the user hive never does, and classes writes are checked after they resolve to
  // a real hive.
  switch (hive) {
    case Hive::kMachine:
      return true;
    case Hive::kUsers:
      return path.empty() || !Eq(path[0], r.user_sid);
    case Hive::kUser:
    case Hive::kClasses:
      break;
  }
  return false;
}

bool WriteDenied(const Registry& r, Hive hive, const Path& path) {
  return NeedsElevation(r, hive, path) && !Elevated(r);
}

// A key a call works on: a real key, resolved to its row.
struct Place {
  Hive hive = Hive::kMachine;  // kMachine, kUser or kUsers
  Path path;                   // below that hive's root
  std::int64_t id = 0;
};

// What a handle (or a predefined root) stands for, checked to be alive.
struct Base {
  Hive hive = Hive::kMachine;
  Path path;
  std::int64_t id = 0;
  REGSAM access = KEY_ALL_ACCESS;
  bool predefined = false;
};

LONG GetBase(Registry& r, RegistryStore& store, HKEY key, Base* out) {
  // Predefined roots are always alive with full access and are flagged predefined; only real
  // handles are checked for generation and existence.
  if (key == HKEY_LOCAL_MACHINE) {
    *out = {Hive::kMachine, {}, RegistryStore::kMachineRoot, KEY_ALL_ACCESS, true};
  } else if (key == HKEY_CURRENT_USER) {
    *out = {Hive::kUser, {}, RegistryStore::kUserRoot, KEY_ALL_ACCESS, true};
  } else if (key == HKEY_USERS) {
    *out = {Hive::kUsers, {}, RegistryStore::kUsersRoot, KEY_ALL_ACCESS, true};
  } else if (key == HKEY_CLASSES_ROOT) {
    *out = {Hive::kClasses, {}, 0, KEY_ALL_ACCESS, true};
  } else {
    auto it = r.handles.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == r.handles.end() || it->second.generation != r.generation) return ERROR_INVALID_HANDLE;
    const KeyHandle& h = it->second;
    *out = {h.hive, h.path, h.id, h.access, false};
    if (h.hive == Hive::kClasses) {
      Sides s = ClassesSides(store, h.path, h.path.size());
      // A classes handle stays alive while either side of its key exists.
      if (!s.user && !s.machine) return ERROR_KEY_DELETED;
    } else if (!store.KeyExists(h.id)) {
      return ERROR_KEY_DELETED;
    }
  }
  return ERROR_SUCCESS;
}

// The full path of base + sub-key in the view the access mask asks for.
LONG FullPath(const Base& base, const wchar_t* sub_key, REGSAM sam, Path* out) {
  Path parts;
  if (LONG rc = SplitPath(sub_key, &parts); rc != ERROR_SUCCESS) return rc;
  *out = base.path;
  out->insert(out->end(), parts.begin(), parts.end());
  // The view applies to base path plus sub-key, so a handle opened in the 32-bit view already
  // carries WOW6432Node in its path.
  ApplyView(base.hive, sam, out);
  return ERROR_SUCCESS;
}

// The real key that reads of a key see: in the classes view the user's key
// when there is one, else the machine's.
LONG ReadPlace(RegistryStore& store, Hive hive, const Path& path, Place* out) {
  if (hive == Hive::kClasses) {
    Sides s = ClassesSides(store, path, path.size());
    // The user's side takes priority over the machine's side.
    if (s.user) {
      *out = {Hive::kUser, ClassesPath(path), *s.user};
    } else if (s.machine) {
      *out = {Hive::kMachine, ClassesPath(path), *s.machine};
    } else {
      return ERROR_FILE_NOT_FOUND;
    }
    return ERROR_SUCCESS;
  }
  auto id = Walk(store, HiveRoot(hive), path, path.size());
  if (!id) return ERROR_FILE_NOT_FOUND;
  *out = {hive, path, *id};
  return ERROR_SUCCESS;
}

// The place of a base itself (no sub-key), for value calls.
LONG BasePlace(RegistryStore& store, const Base& base, Place* out) {
  if (base.hive != Hive::kClasses) {
    *out = {base.hive, base.path, base.id};
    return ERROR_SUCCESS;
  }
  LONG rc = ReadPlace(store, base.hive, base.path, out);
  // This happens for the HKEY_CLASSES_ROOT root when neither Software\Classes exists; it is
  // reported as ERROR_KEY_DELETED.
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : rc;
}

// The place a key handle stands for, once the handle holds `right` and, for
// a change, the process may write there.
LONG HandlePlace(Registry& r, RegistryStore& store, HKEY key, REGSAM right, bool change, Place* place) {
  Base base;
  if (LONG rc = GetBase(r, store, key, &base); rc != ERROR_SUCCESS) return rc;
  // Predefined roots hold all access, so only opened handles can fail this check.
  if ((base.access & right) == 0) return ERROR_ACCESS_DENIED;
  if (LONG rc = BasePlace(store, base, place); rc != ERROR_SUCCESS) return rc;
  // Elevation is judged on the resolved real hive, so writing through a classes handle to the
  // machine's side needs an elevated process.
  if (change && WriteDenied(r, place->hive, place->path)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

HKEY NewHandle(Registry& r, Hive hive, Path path, std::int64_t id, REGSAM access) {
  r.next += 4;
  KeyHandle h;
  h.hive = hive;
  h.path = std::move(path);
  h.id = id;
  h.access = access;
  h.generation = r.generation;
  // The handle value is the table key; classes handles keep id 0 and are resolved on each call.
  r.handles.emplace(r.next, std::move(h));
  return reinterpret_cast<HKEY>(r.next);
}

// A key's sub-keys; in the classes view the union of both sides.
std::vector<RegistryStore::KeyEntry> SubKeys(RegistryStore& store, const Base& base) {
  // Outside the classes view, sub-keys come in the store's order.
  if (base.hive != Hive::kClasses) return store.Children(base.id);
  Sides s = ClassesSides(store, base.path, base.path.size());
  std::vector<RegistryStore::KeyEntry> user = s.user ? store.Children(*s.user) : std::vector<RegistryStore::KeyEntry>{};
  std::vector<RegistryStore::KeyEntry> machine =
      s.machine ? store.Children(*s.machine) : std::vector<RegistryStore::KeyEntry>{};
  std::vector<std::pair<std::string, RegistryStore::KeyEntry>> merged;
  for (auto& e : user) merged.emplace_back(Fold(e.name), std::move(e));
  for (auto& e : machine) {
    std::string f = Fold(e.name);
    // On a name clash the user's entry wins. Example: user {Foo} and machine {FOO, Bar} give Bar,
    // then Foo in the user's spelling.
    bool seen = std::any_of(merged.begin(), merged.end(), [&](const auto& m) { return m.first == f; });
    if (!seen) merged.emplace_back(std::move(f), std::move(e));
  }
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RegistryStore::KeyEntry> out;
  for (auto& m : merged) out.push_back(std::move(m.second));
  return out;
}

// Copies a value's bytes by the rules of RegQueryValueExW.
LONG CopyData(const std::string& bytes, BYTE* data, DWORD* size) {
  // With a null size only a null data pointer is allowed, and then nothing is copied.
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if (size == nullptr) return ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(bytes.size());
  // A null buffer asks only for the size; a buffer that is too small gets ERROR_MORE_DATA and the
  // needed size.
  if (data == nullptr) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed > 0) std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

// Copies a name by the rules of the enumeration calls: the size counts the
// terminator going in and leaves it out coming back.
LONG CopyName(const std::wstring& name, wchar_t* out, DWORD* chars) {
  // Example: "Run" needs *chars of at least 4 and leaves 3; when the buffer is too small, *chars
  // keeps its value.
  if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = L'\0';
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

void EmptyClass(wchar_t* key_class, DWORD* class_chars) {
  if (class_chars == nullptr) return;
  // Keys have no class, so an empty string is written only when the buffer has room for it.
  if (key_class != nullptr && *class_chars > 0) key_class[0] = L'\0';
  *class_chars = 0;
}

bool IsHiveRoot(std::int64_t id) {
  return id == RegistryStore::kMachineRoot || id == RegistryStore::kUserRoot || id == RegistryStore::kUsersRoot;
}

// The real key a deletion works on; in the classes view the user's key when
// there is one, else the machine's.
LONG DeletePlace(Registry& r, RegistryStore& store, Hive hive, const Path& path, Place* out) {
  if (LONG rc = ReadPlace(store, hive, path, out); rc != ERROR_SUCCESS) return rc;
  // Hive roots and the classes root can never be deleted.
  if (IsHiveRoot(out->id) || (hive == Hive::kClasses && path.empty())) return ERROR_ACCESS_DENIED;
  if (WriteDenied(r, out->hive, out->path)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, const wchar_t* sub_key, DWORD, REGSAM desired, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Opening is a read transaction; elevation is checked only when write rights are requested.
  return Run(false, [&](Registry& r, RegistryStore& store) -> LONG {
    Base base;
    if (LONG rc = GetBase(r, store, key, &base); rc != ERROR_SUCCESS) return rc;
    Path path;
    if (LONG rc = FullPath(base, sub_key, desired, &path); rc != ERROR_SUCCESS) return rc;
    Place place;
    if (LONG rc = ReadPlace(store, base.hive, path, &place); rc != ERROR_SUCCESS) return rc;
    REGSAM access = MapGeneric(desired);
    if ((access & kWriteRights) != 0 && WriteDenied(r, place.hive, place.path)) return ERROR_ACCESS_DENIED;
    *result = NewHandle(r, base.hive, std::move(path), base.hive == Hive::kClasses ? 0 : place.id, access);
    return ERROR_SUCCESS;
  });
}

LONG RegCreateKeyExW(HKEY key, const wchar_t* sub_key, DWORD reserved, wchar_t*, DWORD options, REGSAM desired,
                     const SECURITY_ATTRIBUTES*, HKEY* result, DWORD* disposition) {
  // A null sub-key is refused here, while an empty one opens or creates the base itself.
  if (result == nullptr || sub_key == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Volatile keys would have to vanish at the machine's restart, which this
  // registry does not model.
  if (options != REG_OPTION_NON_VOLATILE) return ERROR_NOT_SUPPORTED;
  return Run(true, [&](Registry& r, RegistryStore& store) -> LONG {
    Base base;
    if (LONG rc = GetBase(r, store, key, &base); rc != ERROR_SUCCESS) return rc;
    Path path;
    if (LONG rc = FullPath(base, sub_key, desired, &path); rc != ERROR_SUCCESS) return rc;
    REGSAM access = MapGeneric(desired);

    Place existing;
    LONG found = ReadPlace(store, base.hive, path, &existing);
    if (found == ERROR_SUCCESS) {
      if ((access & kWriteRights) != 0 && WriteDenied(r, existing.hive, existing.path)) return ERROR_ACCESS_DENIED;
      *result = NewHandle(r, base.hive, std::move(path), base.hive == Hive::kClasses ? 0 : existing.id, access);
      if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
      return ERROR_SUCCESS;
    }
    // Errors other than a missing key, such as a bad path, are returned as they are.
    if (found != ERROR_FILE_NOT_FOUND) return found;
    // Creating needs KEY_CREATE_SUB_KEY on an opened handle; opening an existing key does not.
    if (!base.predefined && (base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;

    // Where the new key goes. In the classes view: beside the nearest
    // existing ancestor, the user's side first; the machine's side when no
    // ancestor exists.
    Hive hive = base.hive;
    Path real = path;
    if (base.hive == Hive::kClasses) {
      hive = Hive::kMachine;
      // Checks the ancestors nearest first, down to the top component, leaving out the key itself
      // (known to be missing) and Software\Classes; for {A, B, C} it tries {A, B} and then {A}.
      for (size_t n = path.size(); n-- > 1;) {
        Sides s = ClassesSides(store, path, n);
        if (s.user || s.machine) {
          hive = s.user ? Hive::kUser : Hive::kMachine;
          break;
        }
      }
      real = ClassesPath(path);
    }
    // Elevation is checked on the real place before any key is made.
    if (WriteDenied(r, hive, real)) return ERROR_ACCESS_DENIED;
    std::int64_t id = HiveRoot(hive);
    for (const auto& name : real) {
      auto child = store.FindChild(id, name);
      // Every missing component along the path is created, not only the last one.
      id = child ? *child : store.CreateChild(id, name);
    }
    *result = NewHandle(r, base.hive, std::move(path), base.hive == Hive::kClasses ? 0 : id, access);
    if (disposition != nullptr) *disposition = REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
  });
}

LONG RegCloseKey(HKEY key) {
  // Predefined roots are never in the table, so closing one does nothing.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_USERS || key == HKEY_CLASSES_ROOT) {
    return ERROR_SUCCESS;
  }
  auto& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  // Closing does not open the store; an unknown or already closed handle gives
  // ERROR_INVALID_HANDLE.
  return r.handles.erase(reinterpret_cast<std::uintptr_t>(key)) > 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegSetValueExW(HKEY key, const wchar_t* value_name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  // Null data with size 0 stores an empty value.
  if (data == nullptr && size > 0) return ERROR_NOACCESS;
  return Run(true, [&](Registry& r, RegistryStore& store) -> LONG {
    Place place;
    if (LONG rc = HandlePlace(r, store, key, KEY_SET_VALUE, true, &place); rc != ERROR_SUCCESS) return rc;
    std::string_view bytes(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
    // A null name stands for the key's default value, stored under the empty name.
    store.SetValue(place.id, value_name == nullptr ? L"" : value_name, type, bytes);
    return ERROR_SUCCESS;
  });
}

LONG RegQueryValueExW(HKEY key, const wchar_t* value_name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  return Run(false, [&](Registry& r, RegistryStore& store) -> LONG {
    Place place;
    if (LONG rc = HandlePlace(r, store, key, KEY_QUERY_VALUE, false, &place); rc != ERROR_SUCCESS) return rc;
    auto value = store.GetValue(place.id, value_name == nullptr ? L"" : value_name);
    if (!value) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = value->type;
    return CopyData(value->data, data, size);
  });
}

LONG RegDeleteValueW(HKEY key, const wchar_t* value_name) {
  return Run(true, [&](Registry& r, RegistryStore& store) -> LONG {
    Place place;
    if (LONG rc = HandlePlace(r, store, key, KEY_SET_VALUE, true, &place); rc != ERROR_SUCCESS) return rc;
    // A missing value gives ERROR_FILE_NOT_FOUND, and Run rolls the transaction back.
    return store.DeleteValue(place.id, value_name == nullptr ? L"" : value_name) ? ERROR_SUCCESS
                                                                                 : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteKeyW(HKEY key, const wchar_t* sub_key) { return RegDeleteKeyExW(key, sub_key, 0, 0); }

LONG RegDeleteKeyExW(HKEY key, const wchar_t* sub_key, REGSAM desired, DWORD reserved) {
  if (sub_key == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
  return Run(true, [&](Registry& r, RegistryStore& store) -> LONG {
    Base base;
    if (LONG rc = GetBase(r, store, key, &base); rc != ERROR_SUCCESS) return rc;
    Path path;
    if (LONG rc = FullPath(base, sub_key, desired, &path); rc != ERROR_SUCCESS) return rc;
    Place place;
    if (LONG rc = DeletePlace(r, store, base.hive, path, &place); rc != ERROR_SUCCESS) return rc;
    // A key with sub-keys is refused here; RegDeleteTreeW removes whole subtrees.
    if (store.HasChildren(place.id)) return ERROR_ACCESS_DENIED;
    store.DeleteKey(place.id);
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteTreeW(HKEY key, const wchar_t* sub_key) {
  return Run(true, [&](Registry& r, RegistryStore& store) -> LONG {
    Base base;
    if (LONG rc = GetBase(r, store, key, &base); rc != ERROR_SUCCESS) return rc;
    if (sub_key == nullptr) {
      // Everything below the key, the key itself stays.
      Place place;
      if (LONG rc = BasePlace(store, base, &place); rc != ERROR_SUCCESS) return rc;
      if (WriteDenied(r, place.hive, place.path)) return ERROR_ACCESS_DENIED;
      // This is the one path where the predefined roots can be emptied, and classes root resolves
      // to one side.
      store.DeleteTree(place.id, /*keep_self=*/true);
      return ERROR_SUCCESS;
    }
    Path path;
    // The mask is 0, so no 32-bit redirect is added beyond what the handle's path already holds.
    if (LONG rc = FullPath(base, sub_key, 0, &path); rc != ERROR_SUCCESS) return rc;
    Place place;
    if (LONG rc = DeletePlace(r, store, base.hive, path, &place); rc != ERROR_SUCCESS) return rc;
    store.DeleteTree(place.id, /*keep_self=*/false);
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* name_chars, DWORD* reserved, wchar_t* key_class,
                   DWORD* class_chars, FILETIME* last_write) {
  if (name == nullptr || name_chars == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
  return Run(false, [&](Registry& r, RegistryStore& store) -> LONG {
    Base base;
    if (LONG rc = GetBase(r, store, key, &base); rc != ERROR_SUCCESS) return rc;
    if ((base.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    // The list is rebuilt on each call, so changes between calls shift the indices.
    auto children = SubKeys(store, base);
    if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
    const auto& child = children[index];
    if (LONG rc = CopyName(child.name, name, name_chars); rc != ERROR_SUCCESS) return rc;
    EmptyClass(key_class, class_chars);
    if (last_write != nullptr) {
      // The 64-bit time is split into FILETIME's low and high halves.
      last_write->dwLowDateTime = static_cast<DWORD>(child.last_write);
      last_write->dwHighDateTime = static_cast<DWORD>(child.last_write >> 32);
    }
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValueW(HKEY key, DWORD index, wchar_t* value_name, DWORD* value_name_chars, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* size) {
  if (value_name == nullptr || value_name_chars == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  return Run(false, [&](Registry& r, RegistryStore& store) -> LONG {
    Place place;
    // In the classes view values come from the one chosen side and are not merged.
    if (LONG rc = HandlePlace(r, store, key, KEY_QUERY_VALUE, false, &place); rc != ERROR_SUCCESS) return rc;
    auto values = store.Values(place.id);
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    const auto& value = values[index];
    if (LONG rc = CopyName(value.name, value_name, value_name_chars); rc != ERROR_SUCCESS) return rc;
    if (type != nullptr) *type = value.type;
    return CopyData(value.data, data, size);
  });
}

LONG RegQueryInfoKeyW(HKEY key, wchar_t* key_class, DWORD* class_chars, DWORD* reserved, DWORD* sub_keys,
                      DWORD* max_sub_key_len, DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len,
                      DWORD* max_value_len, DWORD* security_descriptor, FILETIME* last_write) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  return Run(false, [&](Registry& r, RegistryStore& store) -> LONG {
    Base base;
    if (LONG rc = GetBase(r, store, key, &base); rc != ERROR_SUCCESS) return rc;
    // Querying key info needs KEY_QUERY_VALUE, like a value read.
    if ((base.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    Place place;
    if (LONG rc = BasePlace(store, base, &place); rc != ERROR_SUCCESS) return rc;
    auto children = SubKeys(store, base);
    auto vals = store.Values(place.id);
    DWORD longest_key = 0;
    // The last-write time is the key's own, taken from the chosen side in the classes view.
    ULONGLONG newest = store.LastWrite(place.id);
    // Lengths count characters and leave out the terminator.
    for (const auto& c : children) longest_key = std::max(longest_key, static_cast<DWORD>(c.name.size()));
    DWORD longest_name = 0;
    DWORD largest = 0;
    for (const auto& v : vals) {
      longest_name = std::max(longest_name, static_cast<DWORD>(v.name.size()));
      largest = std::max(largest, static_cast<DWORD>(v.data.size()));
    }
    EmptyClass(key_class, class_chars);
    if (sub_keys != nullptr) *sub_keys = static_cast<DWORD>(children.size());
    if (max_sub_key_len != nullptr) *max_sub_key_len = longest_key;
    if (max_class_len != nullptr) *max_class_len = 0;
    if (values != nullptr) *values = static_cast<DWORD>(vals.size());
    if (max_value_name_len != nullptr) *max_value_name_len = longest_name;
    if (max_value_len != nullptr) *max_value_len = largest;
    if (security_descriptor != nullptr) *security_descriptor = 0;
    if (last_write != nullptr) {
      last_write->dwLowDateTime = static_cast<DWORD>(newest);
      last_write->dwHighDateTime = static_cast<DWORD>(newest >> 32);
    }
    return ERROR_SUCCESS;
  });
}

LONG RegReadValue(HKEY key, const wchar_t* value_name, RegValue* value) {
  if (value == nullptr) return ERROR_INVALID_PARAMETER;
  // The value may grow between the two queries; ask again until it fits.
  for (;;) {
    DWORD type = 0;
    DWORD size = 0;
    // The first query asks only for the type and size; each query runs in its own transaction.
    if (LONG rc = RegQueryValueExW(key, value_name, nullptr, &type, nullptr, &size); rc != ERROR_SUCCESS) return rc;
    std::string bytes(size, '\0');
    DWORD got = size;
    LONG rc = RegQueryValueExW(key, value_name, nullptr, &type,
                               reinterpret_cast<BYTE*>(bytes.data()), &got);
    // ERROR_MORE_DATA means the value grew after the size was read, so both queries run again.
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return rc;
    bytes.resize(got);
    value->type = type;
    value->data = std::move(bytes);
    return ERROR_SUCCESS;
  }
}

std::string RegSzBytes(std::wstring_view text) {
  // The text is converted to UTF-16LE and two zero bytes are added as its terminator; L"ab" gives
  // 6 bytes.
  std::string bytes = WideToUtf16LeBytes(text);
  bytes.append(2, '\0');
  return bytes;
}

std::wstring RegistryUserSid() {
  // The machine's windows/user_sid setting, else the default above; the store is opened with it,
  // and it marks which HKEY_USERS subtree needs no elevation.
  return Utf8ToWide(MachineSetting<std::string>("windows/user_sid", kDefaultUserSid));
}

std::optional<std::wstring> RegReadPathValue(HKEY root, const wchar_t* sub_key, const wchar_t* value_name) {
  HKEY key = nullptr;
  // No result when the key cannot be opened, the value cannot be read or is not a string type, or
  // the text is empty.
  if (RegOpenKeyExW(root, sub_key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  RegValue value;
  const LONG rc = RegReadValue(key, value_name, &value);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (value.type != REG_SZ && value.type != REG_EXPAND_SZ)) return std::nullopt;
  std::wstring text = Utf16LeBytesToWide(value.data);
  // The text is cut at the first NUL, which also drops the stored terminator.
  const std::size_t nul = text.find(L'\0');
  if (nul != std::wstring::npos) text.resize(nul);
  if (value.type == REG_EXPAND_SZ) text = ExpandEnvironmentText(text);
  if (text.empty()) return std::nullopt;
  return text;
}

void RegActAsElevated(bool on) {
  auto& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  // The flag is set under the lock and is read by Elevated inside later transactions.
  r.act_elevated = on;
}

}  // namespace platform
