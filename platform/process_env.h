// What the layer tells a process it starts, through its environment: the
// machine root (MachineEnvVar), the Windows image path and command line, the
// process id they were meant for (so that helpers a program forks do not take
// them for their own), the file that receives the full 32-bit exit code, and
// the not-elevated mark of a de-elevated launch.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

namespace platform {

inline constexpr const char* kEnvImagePath = "PLATFORM_IMAGE_PATH";
inline constexpr const char* kEnvCommandLine = "PLATFORM_COMMAND_LINE";
inline constexpr const char* kEnvProcessId = "PLATFORM_PROCESS_ID";
inline constexpr const char* kEnvExitFile = "PLATFORM_EXIT_FILE";
inline constexpr const char* kEnvNotElevated = "PLATFORM_NOT_ELEVATED";

// A value the layer gave this very process (null when the process was not
// started through the layer, or the value was meant for an ancestor).
std::optional<std::string> LayerEnvironmentValue(const char* name);

// The environment a process started with (/proc/<pid>/environ); empty when
// it cannot be read (gone, a zombie, another user's).
std::map<std::string, std::string> ReadProcessEnvironment(pid_t pid);

// What the layer gave process `pid`, when it was started through the layer
// on the current machine: its Windows image path (UTF-8) and exit file.
struct LayerProcessInfo {
  std::string image_path;
  std::string exit_file;
};
std::optional<LayerProcessInfo> ReadLayerProcessInfo(pid_t pid);
// The same, given the current machine's root in canonical form (for scans).
std::optional<LayerProcessInfo> ReadLayerProcessInfo(pid_t pid, const std::filesystem::path& canonical_root);

// The current machine's root in canonical form.
std::filesystem::path CanonicalMachineRoot();

}  // namespace platform

namespace platform {

// Writes a 32-bit exit code as decimal text to `path` (async-signal-safe:
// used by crash handling). Nothing happens for a null or empty path.
void WriteExitCodeFile(const char* path, unsigned int code);

// Reads an exit file written by WriteExitCodeFile.
std::optional<unsigned int> ReadExitCodeFile(const std::string& path);

}  // namespace platform
