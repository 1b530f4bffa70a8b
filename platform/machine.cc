#include "platform/machine.h"

#include "platform/folder_security.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace platform {
namespace {

struct MachineState {
  std::mutex mu;
  std::optional<std::filesystem::path> root;
  std::shared_ptr<const nlohmann::json> config;
};

// Changes whenever the configuration may read differently (a new root, a
// reload), so that values read often (the time scale, on every wait) are
// kept per thread and read again only after a change.
std::atomic<std::uint64_t> g_config_generation{1};

MachineState& State() {
  static MachineState* state = new MachineState();  // never destroyed: used by late threads
  return *state;
}

std::filesystem::path DefaultRoot() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::filesystem::path(xdg) / PLATFORM_MACHINE_DIR / "machine";
  }
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home != nullptr && *home != '\0') ? home : "/tmp";
  return base / ".local" / "share" / PLATFORM_MACHINE_DIR / "machine";
}

// Drive C with the system's folders, which every Windows machine has: made
// on the host, they carry no recorded owner and read as their built-in
// accounts' (owners.cc).
// An entry of any case at a name counts (lookups ignore case).
void EnsureRootExists(const std::filesystem::path& root) {
  const std::filesystem::path drive = root / "drive_c";
  std::error_code ec;
  std::filesystem::create_directories(drive, ec);
  std::vector<std::wstring> present;
  for (std::filesystem::directory_iterator it(drive, ec), end; !ec && it != end; it.increment(ec)) {
    present.push_back(Utf8ToWide(it->path().filename().string()));
  }
  for (const wchar_t* name : kSystemFolderNames) {
    if (std::none_of(present.begin(), present.end(), [&](const std::wstring& p) { return EqualsNoCase(p, name); })) {
      std::error_code made;
      std::filesystem::create_directory(drive / WideToUtf8(name), made);
    }
  }
}

std::shared_ptr<const nlohmann::json> LoadConfig(const std::filesystem::path& root) {
  auto result = std::make_shared<nlohmann::json>(nlohmann::json::object());
  std::ifstream in(root / "machine.json", std::ios::binary);
  if (!in) return result;
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) *result = std::move(parsed);
  return result;
}

std::filesystem::path RootLocked(MachineState& s) {
  if (!s.root) {
    const char* env = std::getenv(PLATFORM_MACHINE_ENV);
    std::filesystem::path root = (env != nullptr && *env != '\0') ? std::filesystem::path(env) : DefaultRoot();
    std::error_code ec;
    auto abs = std::filesystem::absolute(root, ec);
    s.root = ec ? root : abs.lexically_normal();
    if (s.root->has_filename() == false) s.root = s.root->parent_path();
    EnsureRootExists(*s.root);
  }
  return *s.root;
}

}  // namespace

const char* MachineEnvVar() { return PLATFORM_MACHINE_ENV; }

std::filesystem::path MachineRoot() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return RootLocked(s);
}

void SetMachineRoot(const std::filesystem::path& root) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  s.root = (ec ? root : abs).lexically_normal();
  if (s.root->has_filename() == false) s.root = s.root->parent_path();
  EnsureRootExists(*s.root);
  ::setenv(PLATFORM_MACHINE_ENV, s.root->c_str(), 1);
  s.config.reset();
  g_config_generation.fetch_add(1);
}

std::shared_ptr<const nlohmann::json> MachineConfig() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.config) s.config = LoadConfig(RootLocked(s));
  return s.config;
}

void ReloadMachineConfig() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.config.reset();
  g_config_generation.fetch_add(1);
}

const nlohmann::json* MachineValue(const nlohmann::json& config, std::string_view key_path) {
  const nlohmann::json* node = &config;
  while (!key_path.empty()) {
    auto slash = key_path.find('/');
    std::string key(key_path.substr(0, slash));
    key_path = slash == std::string_view::npos ? std::string_view() : key_path.substr(slash + 1);
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

double TimeScale() {
  struct Cached {
    std::uint64_t generation = 0;
    double scale = 1.0;
  };
  thread_local Cached cached;
  // The generation is read before the value: a change while it is read
  // leaves a generation that is already stale, so the next call reads again.
  const std::uint64_t generation = g_config_generation.load(std::memory_order_acquire);
  if (cached.generation == generation) return cached.scale;
  double scale = MachineSetting<double>("time_scale", 1.0);
  if (!(scale > 0.0) || scale > 1000.0) scale = 1.0;
  cached = Cached{generation, scale};
  return scale;
}

bool IsProcessElevated() {
  // A child launched de-elevated carries the mark in its environment.
  if (const char* mark = std::getenv("PLATFORM_NOT_ELEVATED"); mark != nullptr && *mark == '1') return false;
  return MachineSetting<bool>("elevated", true);
}

}  // namespace platform
