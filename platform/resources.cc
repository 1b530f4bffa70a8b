/*
 * Keeps a process-wide registry of embedded resources and answers the Windows resource calls from
 * it. RegisterResources files each entry under the load address of the object holding its bytes,
 * or under the executable's base when dladdr finds none. FindResourceW matches type and name keys
 * in that module's list and returns the entry's address as the handle. LoadResource and
 * SizeofResource accept only addresses recorded in the handle set, all under one mutex.
 */
#include "platform/resources.h"

#include <dlfcn.h>
#include <link.h>

#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// A type or a name: a number, or an upper-cased text.
struct ResourceKey {
  bool is_id = true;
  WORD id = 0;
  std::wstring text;

  // When is_id is set only the numbers are compared, else only the texts; text keys are stored
  // upper-cased, so equality is case-insensitive.
  bool operator==(const ResourceKey& o) const { return is_id == o.is_id && (is_id ? id == o.id : text == o.text); }
};

struct Resource {
  ResourceKey type;
  ResourceKey name;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

struct Registry {
  std::mutex mu;
  std::map<std::uintptr_t, std::list<Resource>> modules;  // list: stable addresses
  // Every address FindResourceW can return, so a pointer it never gave is refused before it is
  // dereferenced.
  std::set<const Resource*> handles;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: used until the process ends
  return *r;
}

// "#123" names the number 123, as on Windows.
std::optional<WORD> NumberText(std::wstring_view text) {
  // Accepts '#' and one to five digits, so value stays at most 99999 and cannot overflow before
  // the 0xFFFF test: "#70000" is refused there, while "#" or "#1a" become text keys.
  if (text.size() < 2 || text[0] != L'#' || text.size() > 6) return std::nullopt;
  unsigned value = 0;
  for (wchar_t c : text.substr(1)) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - L'0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<WORD>(value);
}

ResourceKey KeyFromText(std::wstring_view text) {
  if (auto n = NumberText(text)) return ResourceKey{true, *n, {}};
  return ResourceKey{false, 0, ToUpperWide(text)};
}

ResourceKey KeyFromArgument(const wchar_t* arg) {
  // A number passed through MAKEINTRESOURCEW has a zero high part; its low 16 bits are the number.
  if (IS_INTRESOURCE(arg)) return ResourceKey{true, static_cast<WORD>(reinterpret_cast<std::uintptr_t>(arg)), {}};
  return KeyFromText(arg);
}

ResourceKey KeyFromEmbedded(const char* text, WORD id) {
  // A null text selects the numeric form; a text such as "#5" still becomes the number 5 through
  // KeyFromText.
  if (text == nullptr) return ResourceKey{true, id, {}};
  return KeyFromText(Utf8ToWide(text));
}

int FirstObjectBase(dl_phdr_info* info, std::size_t, void* out) {
  std::uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Clears the low 12 bits of each loadable segment's address, so 0x1234 becomes 0x1000, and
    // keeps the lowest; adding dlpi_addr gives its mapped address.
    std::uintptr_t start = static_cast<std::uintptr_t>(ph.p_vaddr) & ~static_cast<std::uintptr_t>(0xFFF);
    if (start < lowest) lowest = start;
  }
  *static_cast<std::uintptr_t*>(out) = lowest == UINTPTR_MAX ? 0 : info->dlpi_addr + lowest;
  return 1;  // the first object is the program
}

// The load address of the program's executable.
std::uintptr_t ProgramBase() {
  // Computed once; zero means the first object had no loadable segment.
  static const std::uintptr_t base = [] {
    std::uintptr_t b = 0;
    dl_iterate_phdr(FirstObjectBase, &b);
    return b;
  }();
  return base;
}

const Resource* CheckedHandle(Registry& r, HRSRC resource) {
  std::lock_guard<std::mutex> lock(r.mu);
  auto* res = static_cast<const Resource*>(resource);
  return r.handles.count(res) != 0 ? res : nullptr;
}

}  // namespace

HMODULE ModuleOfAddress(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

void RegisterResources(const EmbeddedResource* table, std::size_t count) {
  auto& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& e = table[i];
    auto base = reinterpret_cast<std::uintptr_t>(ModuleOfAddress(e.data));
    // Bytes that belong to no object go to the executable, the module a null handle means in
    // FindResourceW.
    if (base == 0) base = ProgramBase();
    auto& list = r.modules[base];
    Resource res{KeyFromEmbedded(e.type_text, e.type_id), KeyFromEmbedded(e.name_text, e.name_id), e.data, e.size};
    bool duplicate = false;
    // Scans the module's whole list: the first registration of a type and name wins, later ones
    // are dropped.
    for (const auto& existing : list) duplicate = duplicate || (existing.type == res.type && existing.name == res.name);
    if (duplicate) continue;
    list.push_back(std::move(res));
    // Taken after push_back so the recorded address is that of the element inside the list.
    r.handles.insert(&list.back());
  }
}

HRSRC FindResourceW(HMODULE module, const wchar_t* name, const wchar_t* type) {
  if (name == nullptr || type == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  ResourceKey want_type = KeyFromArgument(type);
  ResourceKey want_name = KeyFromArgument(name);
  // Lookup is by exact key, so a non-null module must equal a base RegisterResources used.
  auto base = module == nullptr ? ProgramBase() : reinterpret_cast<std::uintptr_t>(module);
  auto& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.modules.find(base);
  if (it == r.modules.end()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  bool type_seen = false;
  for (const auto& res : it->second) {
    if (!(res.type == want_type)) continue;
    type_seen = true;
    if (res.name == want_name) return const_cast<Resource*>(&res);
  }
  // With RT_RCDATA entries but none named "X" the error is ERROR_RESOURCE_NAME_NOT_FOUND; with no
  // RT_RCDATA entry at all it is ERROR_RESOURCE_TYPE_NOT_FOUND.
  SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

// The module is not consulted; the handle alone identifies the bytes.
HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  const Resource* res = CheckedHandle(TheRegistry(), resource);
  if (res == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<unsigned char*>(res->data);
}

void* LockResource(HGLOBAL loaded) { return loaded; }

BOOL FreeResource(HGLOBAL) { return FALSE; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
  const Resource* res = CheckedHandle(TheRegistry(), resource);
  if (res == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(res->size);
}

}  // namespace platform
