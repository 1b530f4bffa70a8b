/*
 * Builds a throwaway machine in a fresh temporary folder. The folder holds one drive_<letter>
 * folder per drive and a machine.json made from the MachineSetup. The platform layer is pointed at
 * that folder. Every change to config_ goes through Save, which rewrites the file and makes the
 * layer reload it. A registry keyed by root records which process made each machine, so that roots
 * still alive at process exit are deleted by that process alone.
 */
#include "tests/support/temp_machine.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/machine.h"
#include "platform/paths.h"
#include "tests/support/host_files.h"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

fs::path MakeTempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR counts only when it is set and non-empty.
  fs::path base = (tmp && *tmp) ? tmp : "/tmp";
  std::string templ = (base / "vmachine-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, terminated copy. Because it
  // creates the folder itself, two machines never share a root.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  char* made = mkdtemp(buf.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(made);
}

// Machines still alive when the process exits (a test that ends the process
// with exit(), such as a death test's child) are removed at exit. Only the
// process that made a machine removes it: a forked child must not remove its
// parent's.
struct LiveMachines {
  std::mutex mu;
  // Maps each root path to the pid of the process that created it.
  std::map<std::string, pid_t> roots;
};

LiveMachines& Live() {
  static LiveMachines* live = [] {
    // The registry is never deleted, so it is still valid when the exit handler, registered once
    // on first use, runs.
    auto* l = new LiveMachines();
    std::atexit([] {
      auto& lm = Live();
      std::lock_guard<std::mutex> lock(lm.mu);
      for (const auto& [root, owner] : lm.roots) {
        // A forked child has its own pid, so it skips its parent's roots.
        if (owner != getpid()) continue;
        std::error_code ec;
        fs::remove_all(root, ec);
      }
    });
    return l;
  }();
  return *live;
}

}  // namespace

nlohmann::json TempMachine::ToJson(const MachineSetup& desc) {
  nlohmann::json j;
  j["drives"] = nlohmann::json::array();
  for (const auto& d : desc.drives) {
    nlohmann::json dj{{"letter", std::string(1, d.letter)},
                      {"type", d.type},
                      {"file_system", d.file_system},
                      {"ssd", d.ssd},
                      {"bus", d.bus},
                      {"read_only", d.read_only}};
    // Totals are written only when set, so the layer's own default applies otherwise.
    if (d.total_bytes) dj["total_bytes"] = *d.total_bytes;
    if (d.free_bytes) dj["free_bytes"] = *d.free_bytes;
    j["drives"].push_back(dj);
  }
  j["elevated"] = desc.elevated;
  j["windows"] = {{"version",
                   {{"major", desc.windows_major},
                    {"minor", desc.windows_minor},
                    {"build", desc.windows_build},
                    {"product_name", desc.product_name}}}};
  j["time_scale"] = desc.time_scale;
  // Tests never reach past loopback: a host the test did not map is refused.
  j["loopback_only"] = true;
  // extra is merged last, so it overrides any key above, and a null in extra removes that key (for
  // example, "elevated": null).
  j.merge_patch(desc.extra);
  return j;
}

TempMachine::TempMachine(const MachineSetup& desc) : root_(MakeTempRoot()), config_(ToJson(desc)) {
  for (const auto& d : desc.drives) {
    std::string name = "drive_";
    // Letter 'D' gives the folder drive_d.
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(d.letter))));
    fs::create_directories(root_ / name);
  }
  Save();
  platform::SetMachineRoot(root_);
  auto& live = Live();
  std::lock_guard<std::mutex> lock(live.mu);
  live.roots[root_.string()] = getpid();
}

TempMachine::~TempMachine() {
  {
    auto& live = Live();
    std::lock_guard<std::mutex> lock(live.mu);
    // Unregistering first keeps the exit handler from touching a root this destructor already
    // removed. The error_code form keeps remove_all from throwing here.
    live.roots.erase(root_.string());
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempMachine::Save() {
  std::ofstream out(root_ / "machine.json", std::ios::binary | std::ios::trunc);
  out << config_.dump(2);
  out.close();
  // The reload comes after close, so the layer reads the whole file.
  platform::ReloadMachineConfig();
}

void TempMachine::Update(const std::function<void(nlohmann::json&)>& change) {
  change(config_);
  Save();
}

fs::path TempMachine::Host(std::wstring_view windows_path) const {
  auto p = platform::HostPath(windows_path);
  // Throws for a path that maps to no host path of this machine.
  if (!p) throw std::runtime_error("not a path of this machine");
  return *p;
}

fs::path TempMachine::WriteFile(std::wstring_view windows_path, std::string_view content) const {
  fs::path p = Host(windows_path);
  // Missing parent folders are created, and an existing file is overwritten.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string TempMachine::ReadFile(std::wstring_view windows_path) const { return Slurp(Host(windows_path)); }

void TempMachine::TrustCertificate(const std::string& pem) {
  fs::create_directories(root_ / "trust");
  auto& bundle = config_["ca_bundle"];
  // The bundle may be a single string, an array or absent, and is normalized to an array. With two
  // entries the new file is trust/ca-2.pem, and a single string becomes one entry, giving
  // ca-1.pem.
  if (bundle.is_string()) bundle = nlohmann::json::array({bundle});
  if (!bundle.is_array()) bundle = nlohmann::json::array();
  std::string name = "trust/ca-" + std::to_string(bundle.size()) + ".pem";
  std::ofstream(root_ / name, std::ios::binary | std::ios::trunc) << pem;
  bundle.push_back(name);
  Save();
}

void TempMachine::MapHost(const std::string& host, int port) {
  config_["hosts"][host] = "127.0.0.1:" + std::to_string(port);
  Save();
}

// TEST_BINARY_DIR is fixed at build time, so the path does not depend on the working folder.
fs::path BuiltProgram(const std::string& relative) { return fs::path(TEST_BINARY_DIR) / relative; }

}  // namespace testsupport
