/*
 * Reads and writes what the layer passes to processes through their environment and exit files.
 * LayerEnvironmentValue trusts this process's variables only when the process-id marker equals
 * getpid. ReadLayerProcessInfo accepts another process only when its marker equals its pid and its
 * machine root canonicalizes to this machine's. WriteExitCodeFile and ReadExitCodeFile round-trip
 * a 32-bit exit code as decimal text.
 */
#include "platform/process_env.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/machine.h"

namespace platform {

std::optional<std::string> LayerEnvironmentValue(const char* name) {
  const char* pid = std::getenv(kEnvProcessId);
  // A forked helper inherits the variables but has a different pid, so it gets nothing.
  if (pid == nullptr || std::atoll(pid) != static_cast<long long>(::getpid())) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::map<std::string, std::string> ReadProcessEnvironment(pid_t pid) {
  std::map<std::string, std::string> env;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return env;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  size_t start = 0;
  // Entries are NUL-separated. An entry without '=' is skipped, and for a repeated name emplace
  // keeps the first value.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string_view entry(all.data() + start, end - start);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    start = end + 1;
  }
  return env;
}

std::filesystem::path CanonicalMachineRoot() {
  std::error_code ec;
  auto root = std::filesystem::weakly_canonical(MachineRoot(), ec);
  // Falls back to the uncanonicalized root when canonicalization fails.
  return ec ? MachineRoot() : root;
}

std::optional<LayerProcessInfo> ReadLayerProcessInfo(pid_t pid) {
  return ReadLayerProcessInfo(pid, CanonicalMachineRoot());
}

std::optional<LayerProcessInfo> ReadLayerProcessInfo(pid_t pid, const std::filesystem::path& canonical_root) {
  auto env = ReadProcessEnvironment(pid);
  auto root = env.find(MachineEnvVar());
  auto id = env.find(kEnvProcessId);
  auto image = env.find(kEnvImagePath);
  if (root == env.end() || id == env.end() || image == env.end()) return std::nullopt;
  // Values inherited from an ancestor carry the ancestor's id and are rejected.
  if (std::atoll(id->second.c_str()) != static_cast<long long>(pid)) return std::nullopt;
  std::error_code ec;
  auto theirs = std::filesystem::weakly_canonical(root->second, ec);
  if (ec) return std::nullopt;
  // Both sides are compared in canonical form, so different spellings of the same root still
  // match.
  if (theirs != canonical_root) return std::nullopt;
  LayerProcessInfo info;
  info.image_path = image->second;
  if (auto exit = env.find(kEnvExitFile); exit != env.end()) info.exit_file = exit->second;
  return info;
}

}  // namespace platform

#include <fcntl.h>

namespace platform {

void WriteExitCodeFile(const char* path, unsigned int code) {
  if (path == nullptr || *path == '\0') return;
  // Digits are built in reverse with no allocation or library calls, keeping the function
  // async-signal-safe. Example: 1234 → "4321" → "1234".
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + code % 10);
    code /= 10;
  } while (code != 0 && n < 15);
  char text[16];
  for (int k = 0; k < n; ++k) text[k] = digits[n - 1 - k];
  // Truncates any earlier content; the file is readable only by its owner.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Only the digits are written, with no newline.
  ssize_t ignored = ::write(fd, text, static_cast<size_t>(n));
  (void)ignored;
  ::close(fd);
}

std::optional<unsigned int> ReadExitCodeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // More than 10 digits cannot fit in 32 bits.
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Ten digits can still overflow, for example 4294967296, which is rejected here.
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<unsigned int>(value);
}

}  // namespace platform
