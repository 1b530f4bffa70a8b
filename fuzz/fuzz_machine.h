// A Windows machine in a temporary folder for a fuzz target that reads files
// or kernel objects through the platform layer: made on first use, removed
// when the process exits normally.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace fuzzsupport {

inline const std::filesystem::path& Machine() {
  static const std::filesystem::path root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vfuzz-XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) std::abort();
    std::filesystem::path made(buffer.data());
    std::filesystem::create_directories(made / "drive_c");
    std::ofstream(made / "machine.json")
        << R"({"drives":[{"letter":"C","type":"fixed","file_system":"NTFS","ssd":true,"bus":"sata",)"
           R"("read_only":false}],"elevated":true,"time_scale":0.01,"loopback_only":true,)"
           R"("windows":{"version":{"major":10,"minor":0,"build":19045,"product_name":"Windows 10 Pro"}}})";
    platform::SetMachineRoot(made);
    static std::filesystem::path keep = made;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return made;
  }();
  return root;
}

// Writes `content` to a file of the machine's drive C (`relative` to its root).
inline void WriteDriveC(const std::string& relative, const std::string& content) {
  std::ofstream(Machine() / "drive_c" / relative, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace fuzzsupport
