/*
 * Loads the identity library from a folder it accepts, starts it through its start export, and
 * reads the id that its id export writes. Load stores the module. Init runs Load and then the
 * start export under start_mutex_, and sets initialised_. GetId asks for the id only once that
 * flag is set. EnsureStarted and GetDraviId add their own mutexes and caches, and no failure is
 * cached, so the next call retries. isKuvo reads the channel's verdict once.
 */
#include "common/probes/dravi_kuvo.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/hex_text.h"
#include "base/logger.h"
#include "base/path_walk.h"
#include "common/env/app_key.h"
#include "common/env/channel_interface.h"
#include "common/env/device_id.h"
#include "common/process/process_utils.h"
#include "common/system/module_files.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/paths.h"

namespace dravi_kuvo {
namespace {

// The library's exports, C calling convention.
using StartExport = int (*)(const char* app_key, const void* reserved, const char* second_text, const char* config,
                            const char* third_text, unsigned char flag);
using IdExport = int (*)(const char* app_key, char* buffer, int size);

// A longer program path is cut to one less than this, and so is a folder passed in.
constexpr DWORD kProgramPathSize = 1024;

// Set only by SetChannelInterfaceForTesting; while it is null, Channel uses the process-wide
// interface.
std::atomic<sdk_channel::KuvoChannelInterface*> g_test_channel{nullptr};

sdk_channel::KuvoChannelInterface* Channel() {
  sdk_channel::KuvoChannelInterface* channel = g_test_channel.load();
  return channel != nullptr ? channel : sdk_channel::GetChannelInterface();
}

// Bytes are read unsigned, so bytes above 127 never need escaping, and a NUL byte does not count
// either.
bool NeedsEscaping(const std::string& value) {
  for (unsigned char c : value) {
    if (c == '"' || c == '\\' || (c >= 1 && c <= 31)) return true;
  }
  return false;
}

void AppendEscaped(std::string& out, const std::string& value) {
  if (!NeedsEscaping(value)) {
    out += value;
    return;
  }
  // Read as a NUL-terminated text.
  for (const char* p = value.c_str(); *p != 0; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c <= 31) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

// Built on the first call and never deleted, so the library stays loaded through process exit; a
// function-local static is initialised once even when threads race.
DraviClient& DraviClient::Instance() {
  static DraviClient* const client = new DraviClient();
  return *client;
}

// Returns kDraviOk at once when a module is already stored. Otherwise the folder must name an
// existing library with no link on its path, in a folder that IsTrustedFolder accepts. The folder
// is either the one given or the program's path cut at its last backslash.
int DraviClient::Load(const wchar_t* folder) {
  if (module_.load() != nullptr) return kDraviOk;
  if (folder == nullptr) return kDraviNoFolder;
  std::wstring dir;
  if (*folder == 0) {
    wchar_t own[kProgramPathSize] = {};
    const DWORD length = platform::GetModuleFileNameW(nullptr, own, kProgramPathSize);
    if (length == 0) return kDraviNoProgramPath;
    // When the path fills the whole buffer, the length is clamped so the text never takes in the
    // last slot.
    const std::wstring path(own, length < kProgramPathSize ? length : kProgramPathSize - 1);
    const std::size_t backslash = path.rfind(L'\\');
    if (backslash == std::wstring::npos) return kDraviNoBackslash;
    dir = path.substr(0, backslash);
  } else {
    dir = folder;
    if (dir.size() > kProgramPathSize - 1) dir.resize(kProgramPathSize - 1);
  }
  // PathAppendW works in a MAX_PATH buffer; a folder too long for it holds
  // no library that could be named.
  if (dir.size() >= MAX_PATH) return kDraviLibraryMissing;
  wchar_t path[MAX_PATH] = {};
  std::wmemcpy(path, dir.c_str(), dir.size());
  if (!platform::PathAppendW(path, kDraviLibraryName)) return kDraviLibraryMissing;
  if (!platform::PathFileExistsW(path)) return kDraviLibraryMissing;
  // Never loaded through a link on its way: what a link points at is no
  // library placed beside the program.
  if (HasLinkOnPath(path)) return kDraviLibraryNotLoaded;
  // Beside a program in a folder users can write (the installer in the
  // user's Downloads) the library may be anyone's: it counts as missing.
  if (!IsTrustedFolder(dir)) {
    LOG_ONCE("{} not loaded: users can write its folder {}", WideToUtf8(std::wstring(kDraviLibraryName)),
             WideToUtf8(dir));
    return kDraviLibraryMissing;
  }
  HMODULE module = LoadTrustedLibrary(path);
  if (module == nullptr) return kDraviLibraryNotLoaded;
  module_.store(module);
  return kDraviOk;
}

// A failure leaves initialised_ false, so the next call starts again; Load then returns at once if
// the module was already loaded.
int DraviClient::Init(std::map<std::string, std::string> config, unsigned char flag, const wchar_t* folder) {
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (initialised_.load()) return kDraviOk;
  const int loaded = Load(folder);
  if (loaded != kDraviOk) return loaded;
  auto start = reinterpret_cast<StartExport>(platform::GetProcAddress(module_.load(), "a1"));
  if (start == nullptr) return kDraviNoStartExport;
  const std::string text = config.empty() ? std::string() : MapToJson(config);
  // Any non-zero return counts as a failure; the app key is kept only after success, for GetId's
  // later call.
  if (start(kLumvarAppKey, nullptr, "", text.c_str(), "", flag) != 0) return kDraviStartFailed;
  app_key_ = kLumvarAppKey;
  initialised_.store(true);
  return kDraviOk;
}

bool DraviClient::EnsureStarted() {
  static std::mutex mutex;
  static bool started = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (started) return true;
  const std::wstring folder = GetModuleDirectory();
  std::map<std::string, std::string> config = {{kDraviConfigGuidKey, DeviceId()}};
  if (Init(std::move(config), 1, folder.c_str()) == kDraviOk) {
    started = true;
  } else {
    // If the first Init loaded the module but its start failed, this call reuses that module,
    // since Load returns at once when one is already stored.
    started = Init({}, 0, L"") == kDraviOk;
  }
  return started;
}

// The id is fetched into a local buffer, so id_ changes only when the export succeeds; a failure
// leaves it empty and the next call asks again.
const char* DraviClient::GetId() {
  std::lock_guard<std::mutex> lock(id_mutex_);
  HMODULE module = module_.load();
  if (initialised_.load() && id_[0] == 0 && module != nullptr) {
    auto get_id = reinterpret_cast<IdExport>(platform::GetProcAddress(module, "b"));
    if (get_id != nullptr) {
      char local[kDraviIdSize] = {};
      if (get_id(app_key_.c_str(), local, static_cast<int>(kDraviIdSize)) == 0) {
        std::memcpy(id_, local, kDraviIdSize);
        // The buffer is the library's output: it always ends within its size.
        id_[kDraviIdSize - 1] = 0;
      }
    }
  }
  return id_;
}

// EnsureStarted runs with cache_mutex released, which keeps the header's lock order. The cache is
// checked again under the lock before it is filled, and an empty id is never cached.
std::string GetDraviId() {
  static std::mutex cache_mutex;
  static std::string cache;
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (!cache.empty()) return cache;
  }
  DraviClient& client = DraviClient::Instance();
  if (!client.EnsureStarted()) return std::string();
  std::lock_guard<std::mutex> lock(cache_mutex);
  if (cache.empty()) {
    const char* id = client.GetId();
    cache.assign(id, strnlen(id, kDraviIdSize));
  }
  return cache;
}

std::string GetKuvo40() { return DraviKuvo::isKuvo() ? std::string() : GetDraviId(); }

std::string GetKuvo32() { return DraviKuvo::isKuvo() ? std::string() : DeviceId(); }

bool DraviKuvo::isKuvo() {
  // Worked out once by static initialisation, so a test channel set after the first call has no
  // effect; the exchange lets only the first caller log.
  static const bool verdict = Channel()->query().flag != 1;
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    LOG("[{}]process \"{}\" isKuvo: {}, sdk_channel: {}", "dravi_kuvo::DraviKuvo::isKuvo",
        WideToUtf8(GetModulePath()), verdict, Channel()->query().flag);
  }
  return verdict;
}

void DraviKuvo::SetChannelInterfaceForTesting(sdk_channel::KuvoChannelInterface* channel) {
  g_test_channel.store(channel);
}

// A comma comes before every pair but the first; e.g. the key GUID with the value x followed by a
// newline gives {"GUID":"x\n"}.
std::string MapToJson(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":\"";
    AppendEscaped(out, value);
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace dravi_kuvo
