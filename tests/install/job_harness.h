// Shared pieces of the install-job tests: a front end that records what the
// job notifies, a job whose building blocks are called one by one, component
// archives packed with the component packer (tools/vpack) from folders of
// the test machine, and the product's folders set the way start-up sets
// them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/md5.h"
#include "common/data/client_update_info.h"
#include "common/env/multi_inst.h"
#include "src/config/global_config.h"
#include "src/config/install_notify.h"
#include "src/install/install_impl.h"
#include "tests/support/fresh_installer_run.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace jobtest {

inline constexpr wchar_t kDownloadDir[] = L"C:\\VeltrisData\\download";
inline constexpr wchar_t kDataDir[] = L"C:\\VeltrisData";
inline constexpr wchar_t kInstallDir[] = L"C:\\Program Files\\Morvane\\Veltris";

class RecordingFrontEnd : public IInstallNotify {
 public:
  void NotifyInstallCtrl(const InstallNotifyInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(info);
    cv_.notify_all();
  }
  void NotifyAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(const InstallNotifyInfo&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

  std::vector<InstallNotifyInfo> notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  std::vector<int> codes() {
    std::vector<int> out;
    for (const auto& n : notices()) out.push_back(n.code);
    return out;
  }
  // Waits (bounded, real time) for a notice with the code.
  bool WaitFor(int code) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& n : notices_) {
        if (n.code == code) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<InstallNotifyInfo> notices_;
};

// A job whose building blocks the tests call one by one.
class TestJob : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  InstErrorCode Main() override { return kInstSuccess; }
  void Cancel() override {}
  void Pause() override {}
  void Resume() override {}

  using InstallImpl::BadExit;
  using InstallImpl::CheckIntegrity;
  using InstallImpl::CheckUnzipTool;
  using InstallImpl::components;
  using InstallImpl::ExecuteSetup;
  using InstallImpl::InstallComps;
  using InstallImpl::NotifyInstalling;
  using InstallImpl::NotifyStart;
  using InstallImpl::ReleaseUnzipTool;
  using InstallImpl::SetPostRegistry;
  using InstallImpl::SetState;
  using InstallImpl::UnzipComponent;
  using InstallImpl::unzip_tool_path;
  using InstallImpl::WaitForFileLanded;
};

// Sets the folders and the product environment as start-up would, for a run
// of its own (testsupport::ForgetInstallerRunAnswers).
inline void PrepareProduct() {
  testsupport::ForgetInstallerRunAnswers();
  MultiInst::Instance().Init(L"Veltris");
  g_config->set_download_dir(kDownloadDir);
  g_config->set_data_dir(kDataDir);
  g_config->set_install_dir(kInstallDir);
  g_config->set_error_code(0);
  for (int i = 0; i < 4; ++i) g_config->set_detail_code(i, 0);
}

// Packs a folder of the machine into an archive of the machine with
// tools/vpack; the archive's MD5 in lower case.
inline std::string Pack(const testsupport::TempMachine& machine, std::wstring_view folder, std::wstring_view archive) {
  std::filesystem::path host_archive = machine.Host(archive);
  std::filesystem::create_directories(host_archive.parent_path());
  testsupport::SpawnedPeer pack(testsupport::BuiltProgram("tools/vpack"),
                                {machine.Host(folder).string(), host_archive.string()});
  while (pack.ReadLine()) {
  }
  EXPECT_EQ(pack.Wait(), 0) << "vpack " << machine.Host(folder);
  std::string md5 = FileMd5Hex(std::wstring(archive));
  for (auto& c : md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return md5;
}

// A component folder with a recording Setup.exe (and, for the main
// component, the files the integrity check looks for), packed into
// <download dir>\<name>.7z.
struct StagedComponent {
  data::Component component;
  // The staged stand-in: its record (beside it) tells what the unpacked copy
  // was started as.
  std::filesystem::path setup_script;
};

inline StagedComponent StageComponent(const testsupport::TempMachine& machine, const std::string& name,
                                      ComponentType type, const testsupport::StandInOptions& setup = {},
                                      bool with_main_files = true) {
  const std::wstring wname(name.begin(), name.end());
  const std::wstring folder = L"C:\\stage\\" + wname;
  testsupport::PlaceStandIn(machine, folder + L"\\Setup.exe", setup);
  if (type == kComponentTypeMain && with_main_files) {
    machine.WriteFile(folder + L"\\VeltrisLauncher.exe", "launcher");
    machine.WriteFile(folder + L"\\Uninstall.exe", "uninstaller");
    machine.WriteFile(folder + L"\\resources\\icon\\apk.ico", "icon");
  }
  machine.WriteFile(folder + L"\\payload.txt", "payload of " + name);
  StagedComponent staged;
  staged.component.name = name;
  staged.component.type = type;
  staged.component.md5 = Pack(machine, folder, std::wstring(kDownloadDir) + L"\\" + wname + L".7z");
  staged.component.url = "https://pcapi.morvane.com/files/" + name + ".7z";
  staged.component.version = "1.0.0.1";
  staged.component.size = std::filesystem::file_size(machine.Host(std::wstring(kDownloadDir) + L"\\" + wname + L".7z"));
  staged.setup_script = machine.Host(folder + L"\\Setup.exe");
  return staged;
}

}  // namespace jobtest
