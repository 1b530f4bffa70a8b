// A fresh Windows machine in a temporary folder for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct DriveSetup {
  char letter = 'C';
  std::string type = "fixed";  // fixed, removable, cdrom
  std::string file_system = "NTFS";
  bool ssd = true;
  std::string bus = "sata";  // sata, nvme, usb
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> free_bytes;
  bool read_only = false;
};

struct MachineSetup {
  std::vector<DriveSetup> drives = {DriveSetup{}};
  bool elevated = true;
  int windows_major = 10;
  int windows_minor = 0;
  int windows_build = 19045;
  std::string product_name = "Windows 10 Pro";
  double time_scale = 0.01;
  // Further machine.json keys, merged over the ones above.
  nlohmann::json extra = nlohmann::json::object();
};

// Makes the machine, switches this process to it (and exports the root for
// child processes), and removes it again on destruction.
class TempMachine {
 public:
  explicit TempMachine(const MachineSetup& desc = MachineSetup());
  ~TempMachine();
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // machine.json as written; change it with Update, which rewrites the file
  // and makes the layer read it again.
  const nlohmann::json& config() const { return config_; }
  void Update(const std::function<void(nlohmann::json&)>& change);

  // Host path of a Windows path on this machine (parent folders are not made).
  std::filesystem::path Host(std::wstring_view windows_path) const;
  // Writes a file at a Windows path, making its folders.
  std::filesystem::path WriteFile(std::wstring_view windows_path, std::string_view content) const;
  std::string ReadFile(std::wstring_view windows_path) const;

  // Network staging. TrustCertificate adds a PEM certificate (for instance a
  // TestCa's root) to the machine's "ca_bundle": it is written to a file
  // under the root and the bundle lists it. MapHost points every connection
  // the program makes to `host` at 127.0.0.1:`port` ("hosts").
  void TrustCertificate(const std::string& pem);
  void MapHost(const std::string& host, int port);

  static nlohmann::json ToJson(const MachineSetup& desc);

 private:
  void Save();
  std::filesystem::path root_;
  nlohmann::json config_;
};

// A test fixture with a machine of the default description.
class MachineTest : public ::testing::Test {
 protected:
  TempMachine machine_;
};

// Host path of an executable built by this project (a tool, a stand-in).
std::filesystem::path BuiltProgram(const std::string& relative);

}  // namespace testsupport
