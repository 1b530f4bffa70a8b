#include "platform/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/process_env.h"
#include "platform/sealed_copy.h"
#include "platform/sealed_files.h"
#include "platform/search_path.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

struct LoadedModule {
  void* dl = nullptr;
  std::wstring windows_path;
  int references = 0;
  // A library loaded from a sealed copy: the copy's own descriptor, kept
  // open while the library is loaded, so that no other file takes its
  // number (the loader knows the library by the /proc/self/fd name).
  int sealed_fd = -1;
};

struct ModuleTable {
  std::mutex mu;
  std::map<std::uintptr_t, LoadedModule> modules;  // by base address
};

ModuleTable& Table() {
  static ModuleTable* table = new ModuleTable();
  return *table;
}

// Start and size of the mapped image of the object loaded with bias
// `info->dlpi_addr`: its lowest and highest PT_LOAD segments.
struct Extent {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

Extent ImageExtent(const dl_phdr_info* info) {
  Extent e{UINTPTR_MAX, 0};
  for (int k = 0; k < info->dlpi_phnum; ++k) {
    const auto& ph = info->dlpi_phdr[k];
    if (ph.p_type != PT_LOAD) continue;
    std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    std::uintptr_t hi = lo + ph.p_memsz;
    lo &= ~static_cast<std::uintptr_t>(::getpagesize() - 1);
    if (lo < e.start) e.start = lo;
    if (hi > e.end) e.end = hi;
  }
  if (e.start == UINTPTR_MAX) e.start = 0;
  return e;
}

struct ExtentQuery {
  std::uintptr_t address = 0;
  bool main_only = false;
  Extent found;
  bool ok = false;
};

int FindExtent(dl_phdr_info* info, size_t, void* data) {
  auto* q = static_cast<ExtentQuery*>(data);
  Extent e = ImageExtent(info);
  if (q->main_only || (q->address >= e.start && q->address < e.end)) {
    q->found = e;
    q->ok = true;
    return 1;
  }
  return 0;
}

std::uintptr_t MainBase() {
  ExtentQuery q;
  q.main_only = true;
  dl_iterate_phdr(FindExtent, &q);
  return q.found.start;
}

// The program's Windows path, and whether the layer assigned it (its file
// lies outside the machine).
std::pair<std::wstring, bool> ComputeOwnImagePath() {
  if (auto given = LayerEnvironmentValue(kEnvImagePath)) return {Utf8ToWide(*given), false};
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto inside = WindowsPathFromHost(exe)) return {*inside, false};
  }
  std::string configured = MachineSetting<std::string>("program_path", "");
  if (!configured.empty()) return {Utf8ToWide(configured), true};
  return {L"C:\\Users\\" + WindowsUserName() + L"\\Downloads\\" + Utf8ToWide(exe.filename().string()), true};
}

// The Windows path of a host file that is not a library loaded through the
// layer: its place on the machine, else the system folder.
std::wstring WindowsPathOfHostFile(const fs::path& host) {
  if (auto inside = WindowsPathFromHost(host)) return *inside;
  return System32Folder() + L"\\" + Utf8ToWide(host.filename().string());
}

bool IsElfFile(const fs::path& host) {
  std::ifstream in(host, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

std::optional<std::wstring> ResolveLibrary(std::wstring_view name) {
  std::wstring file(name);
  if (!HasExtension(file) && !file.empty() && file.back() != L'.') file += L".dll";
  if (!file.empty() && file.back() == L'.') file.pop_back();
  if (HasFolderPart(file)) {
    if (IsExistingFile(file)) return DiskSpelling(file);
    return std::nullopt;
  }
  std::vector<std::wstring> folders{ApplicationFolder(), System32Folder(), WindowsFolder(), GetCurrentDirectoryW()};
  for (auto& f : MachinePathFolders()) folders.push_back(f);
  auto found = FindInFolders(folders, file);
  if (found) return DiskSpelling(*found);
  return std::nullopt;
}

DWORD CopyOut(const std::wstring& text, wchar_t* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() + 1 > size) {
    std::memcpy(buffer, text.data(), (size - 1) * sizeof(wchar_t));
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(text.size());
}

std::optional<std::wstring> ModulePath(HMODULE module) {
  auto base = reinterpret_cast<std::uintptr_t>(module);
  if (module == nullptr || base == MainBase()) return OwnImagePath();
  {
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    if (auto it = t.modules.find(base); it != t.modules.end()) return it->second.windows_path;
  }
  Dl_info info{};
  if (dladdr(module, &info) == 0 || reinterpret_cast<std::uintptr_t>(info.dli_fbase) != base ||
      info.dli_fname == nullptr) {
    return std::nullopt;
  }
  return WindowsPathOfHostFile(info.dli_fname);
}

// Closes the descriptor a library was loaded through, unless the loader
// still holds the library under that name (a library that stays mapped after
// its last dlclose): a file opened later under the same number would be
// taken for it.
void ReleaseSealedName(const std::string& host, int fd) {
  if (void* still = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose(still);
    return;
  }
  ::close(fd);
}

std::string SealedHostName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Loads the shared object at a host path as the module of `windows_path`.
// `sealed_fd` (or -1): the descriptor behind a /proc/self/fd host path,
// which the call owns: the module keeps it while it is loaded, else it is
// closed.
HMODULE LoadHostLibrary(const std::string& host, const std::wstring& windows_path, int sealed_fd) {
  auto& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    if (sealed_fd >= 0) ::close(sealed_fd);
    const char* why = dlerror();
    bool missing_dependency = why != nullptr && std::strstr(why, "No such file") != nullptr;
    SetLastError(missing_dependency ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  link_map* map = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    dlclose(dl);
    if (sealed_fd >= 0) ReleaseSealedName(host, sealed_fd);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // The module's base: the start of the mapping that holds its ELF header.
  Dl_info info{};
  std::uintptr_t base = map->l_addr;
  if (map->l_ld != nullptr && dladdr(map->l_ld, &info) != 0) base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  auto& entry = t.modules[base];
  if (entry.references > 0) dlclose(dl);  // dlopen counted it too; keep one dl reference per entry
  entry.dl = entry.references > 0 ? entry.dl : dl;
  if (entry.references == 0) {
    entry.windows_path = windows_path;
    entry.sealed_fd = sealed_fd;
  } else if (sealed_fd >= 0) {
    // Loaded already (from the same memory file): its descriptor is kept.
    ReleaseSealedName(host, sealed_fd);
  }
  ++entry.references;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HMODULE>(base);
}


}  // namespace

namespace {

std::pair<std::wstring, bool> OwnImage() {
  // Kept while the machine and its description stay the same.
  struct Cache {
    std::mutex mu;
    fs::path root;
    std::shared_ptr<const nlohmann::json> config;
    std::pair<std::wstring, bool> image;
  };
  static Cache* cache = new Cache();
  fs::path root = MachineRoot();
  auto config = MachineConfig();
  std::lock_guard<std::mutex> lock(cache->mu);
  if (cache->image.first.empty() || cache->root != root || cache->config != config) {
    cache->image = ComputeOwnImagePath();
    cache->root = root;
    cache->config = config;
  }
  return cache->image;
}

}  // namespace

std::wstring OwnImagePath() { return OwnImage().first; }

std::optional<std::wstring> AssignedOwnImagePath() {
  auto image = OwnImage();
  if (!image.second) return std::nullopt;
  return image.first;
}

std::optional<fs::path> OwnImageFileBehind(const std::wstring& path) {
  auto b = ParseWindowsPath(path);
  if (!b) return std::nullopt;
  return OwnImageFileBehind(*b);
}

std::optional<fs::path> OwnImageFileBehind(const WinPath& b) {
  auto own = AssignedOwnImagePath();
  if (!own) return std::nullopt;
  auto a = ParseWindowsPath(*own);
  if (!a || a->drive != b.drive || a->parts.size() != b.parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < a->parts.size(); ++i) {
    if (!EqualsNoCase(a->parts[i], b.parts[i])) return std::nullopt;
  }
  // The kernel's own link to the running image: it reads the program's
  // file, refuses a write while the program runs (ETXTBSY) and cannot be
  // removed or renamed.
  return fs::path("/proc/self/exe");
}

HMODULE LoadLibraryExW(const wchar_t* file_name, HANDLE, DWORD) {
  if (file_name == nullptr || *file_name == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto windows_path = ResolveLibrary(file_name);
  if (!windows_path) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto host = HostPath(*windows_path);
  if (!host) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!IsElfFile(*host)) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  return LoadHostLibrary(host->string(), *windows_path, -1);
}

HMODULE LoadLibraryFromSealedCopy(HANDLE sealed, const wchar_t* image_path) {
  if (image_path == nullptr || *image_path == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int fd = SealedCopyFd(sealed);
  if (fd < 0) return nullptr;
  if (!SealedCopyStartsWith(fd, ELFMAG, SELFMAG)) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // A number of the module's own: the copy's handle may be closed, and its
  // number reused, while the library stays loaded.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return nullptr;
  }
  return LoadHostLibrary(SealedHostName(own), image_path, own);
}

HMODULE LoadLibraryW(const wchar_t* file_name) { return LoadLibraryExW(file_name, nullptr, 0); }

HMODULE LoadLibraryA(const char* file_name) {
  if (file_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::wstring wide = MultiByteToWide(file_name, CP_ACP);
  return LoadLibraryExW(wide.c_str(), nullptr, 0);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* dl = nullptr;
  auto base = reinterpret_cast<std::uintptr_t>(module);
  {
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    if (auto it = t.modules.find(base); it != t.modules.end()) dl = it->second.dl;
  }
  if (dl == nullptr) {
    if (module != nullptr && base != MainBase()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    dl = RTLD_DEFAULT;
  }
  dlerror();
  void* symbol = dlsym(dl, name);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  auto base = reinterpret_cast<std::uintptr_t>(module);
  void* doomed = nullptr;
  {
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.modules.find(base);
    if (it == t.modules.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    int sealed_fd = -1;
    if (--it->second.references == 0) {
      doomed = it->second.dl;
      sealed_fd = it->second.sealed_fd;
      t.modules.erase(it);
    }
    if (doomed != nullptr) dlclose(doomed);
    if (sealed_fd >= 0) ReleaseSealedName(SealedHostName(sealed_fd), sealed_fd);
  }
  return TRUE;
}

HMODULE GetModuleHandleW(const wchar_t* module_name) {
  if (module_name == nullptr) return reinterpret_cast<HMODULE>(MainBase());
  std::wstring wanted(module_name);
  if (!HasExtension(wanted)) wanted += L".dll";
  auto& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (const auto& [base, m] : t.modules) {
    std::wstring_view path = m.windows_path;
    size_t cut = path.find_last_of(L"\\/");
    std::wstring_view file = cut == std::wstring_view::npos ? path : path.substr(cut + 1);
    if (EqualsNoCase(file, wanted) || EqualsNoCase(path, wanted)) return reinterpret_cast<HMODULE>(base);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL GetModuleHandleExW(DWORD flags, const wchar_t* module_name, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    // Counting extra references of named modules is not needed by any caller.
    HMODULE found = GetModuleHandleW(module_name);
    if (found == nullptr) return FALSE;
    *module = found;
    return TRUE;
  }
  ExtentQuery q;
  q.address = reinterpret_cast<std::uintptr_t>(module_name);
  dl_iterate_phdr(FindExtent, &q);
  if (!q.ok) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  *module = reinterpret_cast<HMODULE>(q.found.start);
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size) {
  auto path = ModulePath(module);
  if (!path) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyOut(*path, buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  auto path = ModulePath(module);
  if (!path) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::string ansi = WideToMultiByte(*path, CP_ACP);
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (ansi.size() + 1 > size) {
    std::memcpy(buffer, ansi.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(ansi.size());
}

BOOL K32GetModuleInformation(HANDLE process, HMODULE module, MODULEINFO* info, DWORD size) {
  if (info == nullptr || size < sizeof(MODULEINFO)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (process != reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ExtentQuery q;
  q.address = module == nullptr ? MainBase() : reinterpret_cast<std::uintptr_t>(module);
  dl_iterate_phdr(FindExtent, &q);
  if (!q.ok || q.found.start != q.address) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  info->lpBaseOfDll = reinterpret_cast<void*>(q.found.start);
  info->SizeOfImage = static_cast<DWORD>(q.found.end - q.found.start);
  info->EntryPoint = nullptr;
  return TRUE;
}

}  // namespace platform
