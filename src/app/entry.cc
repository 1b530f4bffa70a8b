#include "src/app/entry.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/closed_way.h"
#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/logger.h"
#include "base/person_rights.h"
#include "base/user_folders.h"
#include "base/windows_path.h"
#include "common/env/device_id.h"
#include "common/env/installer_entries.h"
#include "common/env/multi_inst.h"
#include "common/env/own_temp.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "common/process/command_output.h"
#include "common/process/named_mutex.h"
#include "common/stores/config_table.h"
#include "common/system/firewall_rule.h"
#include "common/system/module_files.h"
#include "common/system/system_info.h"
#include "ipc/client_type.h"
#include "ipc/ipc_context.h"
#include "kit/paint_manager_ui.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/command_line.h"
#include "platform/crash.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/processor.h"
#include "platform/resources.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/window_system.h"
#include "report/lumvar_client.h"
#include "report/transport_mgr.h"
#include "src/config/global_config.h"
#include "src/config/install_codes.h"
#include "src/config/skin_archive.h"
#include "src/diagnosis/crash_report.h"
#include "src/diagnosis/diagnosis.h"
#include "src/install/install.h"
#include "src/install/moved_aside.h"
#include "src/install/pipeline_sources.h"
#include "src/install/reinstall.h"
#include "src/report/install_report.h"
#include "src/report/report_params.h"
#include "src/report/reporter.h"
#include "src/shell/shortcut.h"

namespace {

// Nanoseconds of the monotonic clock when start-up took its time; 0 before.
std::int64_t g_process_start_time = 0;

FrontEndMaker g_front_end_maker;
OtherInstallerNotice g_other_installer_notice;

std::once_flag g_logger_once;
std::once_flag g_ipc_uninit_once;
bool g_com_initialised = false;

constexpr wchar_t kFirewallRuleName[] = L"Veltris Installer";
// The rule that lets the installer's own program in, with its file held
// while the rule stands. Never destroyed: the end removes the rule
// (Uninitialize); a process that ends otherwise lets go of the file and
// leaves the rule to the next start, which refreshes it.
ProgramFirewallRule& FirewallRule() {
  static auto* rule = new ProgramFirewallRule;
  return *rule;
}

// How long the end of the process waits for a diagnosis the user asked for
// (its collection, the hand-over of its path, its upload), in machine ms.
constexpr DWORD kDiagnosisWaitAtEndMs = 20000;

std::int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Completion of the detached environment-report thread, shared with it so
// that it never outlives what it signals.
struct EnvThreadState {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool started = false;
  bool done = false;
};
std::shared_ptr<EnvThreadState> EnvState() {
  static auto state = std::make_shared<EnvThreadState>();
  return state;
}

void HandSkinToWindowKit(HINSTANCE instance) {
  using platform::kit::CPaintManagerUI;
  CPaintManagerUI::SetInstance(instance);
  CPaintManagerUI::SetResourcePath(CPaintManagerUI::GetInstancePath());
  CPaintManagerUI::SetResourceType(4);
  HMODULE module = CPaintManagerUI::GetResourceDll();
  HRSRC resource = platform::FindResourceW(module, MAKEINTRESOURCEW(102), L"ZIPRES");
  if (resource == nullptr) return;
  HGLOBAL loaded = platform::LoadResource(module, resource);
  if (loaded == nullptr) return;
  const DWORD size = platform::SizeofResource(module, resource);
  const void* data = platform::LockResource(loaded);
  if (data == nullptr || size == 0) return;
  CPaintManagerUI::SetResourceZip(data, size, nullptr);
  // The install job writes some of the skin's images out for a newer
  // installer; it takes the archive the kit holds, without the kit.
  SetSkinArchive(CPaintManagerUI::GetResourceZipHandle());
}

}  // namespace

void SetFrontEndMaker(FrontEndMaker maker) { g_front_end_maker = std::move(maker); }

void SetOtherInstallerNotice(OtherInstallerNotice notice) { g_other_installer_notice = std::move(notice); }

void SaveDeviceIdToRegistry(const std::string& device_id) {
  const std::wstring key = MultiInst::Instance().EnvRegKey();
  const std::wstring id = Utf8ToWide(device_id);
  RegWriteString(HKEY_LOCAL_MACHINE, key, L"svid", id);
  RegWriteString(HKEY_CURRENT_USER, key, L"svid", id);
}

void RemoveInstallResourcesFolder() {
  const std::wstring own = TempSubDir(2);
  if (!own.empty()) RemoveTreeWhereItLies(own);
  // An elevated run keeps its own in the system's temporary folder; what an
  // earlier run left in the person's goes only as the person could remove it.
  if (!platform::IsProcessElevated()) return;
  const std::wstring temp = UserTempPath();
  if (temp.empty()) return;
  const std::wstring persons = temp + kProductTempFolder + L"\\install-resources";
  if (platform::GetFileAttributesW(persons.c_str()) != INVALID_FILE_ATTRIBUTES) RemoveFolderTreeAsPerson(persons);
}

namespace {

// The install-resources folder holds the engine library a running
// installation unpacks with: it is removed only when no other installer
// runs (its installing mark or a full installer's instance mutex held by
// another process).
void RemoveInstallResourcesUnlessInUse() {
  if (OtherInstallerRuns()) {
    LOG("another installer runs, install-resources kept");
    return;
  }
  RemoveInstallResourcesFolder();
}

// What the run made in its own temporary folder goes at its end, on every
// road, unless another installer runs (which may load the engine library
// there) or this run handed over to a newer one (which starts meanwhile).
void RemoveWhatTheRunMadeUnlessInUse() {
  if (g_config->error_code() == kInstHandedOver) {
    LOG("handed over to a newer installer, what this run made in its temporary folder kept for it");
    return;
  }
  if (OtherInstallerRuns()) {
    LOG("another installer runs, what this run made in its temporary folder kept");
    return;
  }
  RemoveWhatTheRunMadeInOwnTemp();
}

}  // namespace

std::map<std::string, std::string> EnvironmentStateParams(const std::string& source) {
  static std::once_flag board_once;
  static std::string board_vendor;
  std::call_once(board_once, [] {
    QueryBoardManufacturer();
    board_vendor = BoardManufacturer();
  });
  return {
      {"source", source},
      {"hyperv_state", std::to_string(GetHyperVState())},
      {"vt_state", platform::IsProcessorFeaturePresent(21) ? "1" : "0"},
      {"vt_support", std::to_string(CpuSupportsVirtualization())},
      {"ept_state", platform::IsProcessorFeaturePresent(20) ? "1" : "0"},
      {"base_board_vendor", board_vendor},
      {"exit_code", ReadMsSdkDownRet()},
  };
}

void ReportEnvironmentState(const std::string& source) {
  std::map<std::string, std::string> params = EnvironmentStateParams(source);
  veltris_report::Reporter::Instance().Report("env_status", params);
}

void StartEnvironmentReportThread() {
  std::shared_ptr<EnvThreadState> state = EnvState();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->started = true;
    state->done = false;
  }
  std::thread([state] {
    ReportEnvironmentState("VeltrisInstaller.exe");
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->done_signal.notify_all();
  }).detach();
}

bool WaitEnvironmentReportThread(DWORD ms) {
  std::shared_ptr<EnvThreadState> state = EnvState();
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->started) return true;
  return state->done_signal.wait_until(lock, platform::ScaledDeadline(ms), [&] { return state->done; });
}

bool ChooseSilentFrontEnd() { return IsSilentRun(); }

InstallJobKind ChooseInstallJob() {
  if (!IsInstalled()) return InstallJobKind::kInstall;
  if (IsFullyInstalled()) return InstallJobKind::kNone;
  if ((g_config->ctrl_flags & kCtrlRelateEngine) != 0) return InstallJobKind::kNone;
  return InstallJobKind::kReinstall;
}

bool InstalledFolderUsersCanChange(std::string* why) {
  MultiInst& inst = MultiInst::Instance();
  const std::wstring install = inst.InstallRoot(false);
  const std::wstring data = inst.DataRoot(false);
  if (platform::IsProcessElevated() && !install.empty()) {
    // A folder on the way to the product's folders that users could rename
    // (and rebuild with their own programs) leaves what is registered there
    // theirs to redirect: the job closes the way, or ends naming the folder.
    for (const std::wstring& root : {install, data}) {
      if (root.empty()) continue;
      if (const std::wstring open = FirstFolderUsersCouldChange(root); !open.empty()) {
        *why = "the installed product lies below " + WideToUtf8(open) +
               ", which users could rename, remove or take over";
        return true;
      }
    }
  }
  return InstallersEntriesNeedLayingOutAfresh(install, data, why);
}

void InstallAfreshAtInstalledFolders(const std::string& why) {
  MultiInst& inst = MultiInst::Instance();
  const std::wstring install = inst.InstallRoot(false);
  const std::wstring data = inst.DataRoot(false);
  LOG("{}: what the installer lays down there is laid out afresh by a full install at {} and {}, nothing else "
      "there is moved",
      why, WideToUtf8(install), WideToUtf8(data));
  g_config->set_install_dir(install);
  g_config->set_data_dir(data);
  g_config->set_download_dir(ComponentsFolderIn(data));
  g_config->lay_out_afresh = true;
}

namespace {

// The channel the installers' instance mutex is named for.
std::uint64_t InstallerChannel() { return g_config->install_config.channel_id.value_or(2000); }

// Another installer holds the instance mutex: the run records and reports
// its code; unless silent the user is told (the answer is not used) and the
// other installer's window comes to front.
void RefuseBesideAnotherInstaller() {
  g_config->RecordError(kInstInstanceMutex);
  if (!IsSilentMode()) {
    const bool sdk = g_config->sdk_product == "Tolvern";
    if (g_other_installer_notice) g_other_installer_notice(sdk);
    HWND other = platform::FindWindowW(sdk ? L"veltris_install_sdk" : L"veltris_install", nullptr);
    if (other != nullptr) {
      platform::ShowWindow(other, SW_SHOWNORMAL);
      platform::SetForegroundWindow(other);
    }
  }
  ReportParams error_params;
  ReportError(error_params);
}

}  // namespace

bool Initialize(HINSTANCE instance) {
  veltris_report::ReportHttpExchanges();
  std::call_once(g_logger_once, [] { Logger::Instance().Init("veltris_install", std::ios::app, LogTempPath(), kProductTempFolder); });
  LOG("[cmd]: {}", platform::GetCommandLineA());
  LOG("[Architecture]: {}", GetArchitectureName(false));

  MultiInst::Instance().Init(L"Veltris");

  ConnectPipelineSources();
  if (!g_config->Init()) {
    LOG("GConfig init failed");
    return false;
  }

  // What a diagnosis cut off by an earlier run's end left behind.
  RemoveDiagnosisLeftovers();
  FirewallRule().Add(kFirewallRuleName, GetModulePath());
  // The SDK's device id goes with service requests and keys the enciphered
  // column of the configuration tables.
  SetDeviceIdSource([] { return LumvarClient::LumvarDeviceId(); });
  param::InitReportParams();
  g_process_start_time = MonotonicNanoseconds();
  ReportInstallerStage(0, true, 0, 0);
  platform::SetUnhandledExceptionFilter(InstallerCrashFilter);

  HandSkinToWindowKit(instance);

  if (FAILED(platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    LOG("fatal: CoInitializeEx fail");
  } else {
    g_com_initialised = true;
  }

  ipc::IpcContext::Get().Init(g_config->install_action == 1 ? ipc::ClientType::kInstallerDownloader
                                                            : ipc::ClientType::kInstaller);

  if (IsInstalled()) {
    RemoveInstallResourcesUnlessInUse();
    return true;
  }
  if (!AcquireInstallerMutex(InstallerChannel(), g_config->install_action, platform::IsProcessElevated())) {
    RemoveInstallResourcesUnlessInUse();
    return true;
  }

  RefuseBesideAnotherInstaller();
  return false;
}

void Uninitialize() {
  // Milliseconds since start-up took its time; 0 when it never did.
  const std::int64_t elapsed_ms =
      g_process_start_time == 0 ? 0 : (MonotonicNanoseconds() - g_process_start_time) / 1000000;
  ReportInstallerStage(0, false, 0, static_cast<std::int32_t>(elapsed_ms));
  std::call_once(g_ipc_uninit_once, [] { ipc::IpcContext::Get().Uninit(true); });
  // A diagnosis asked for shortly before the end still reaches the user and
  // support: what it has not handed over by then goes without its archive.
  FinishDiagnosisJobs(kDiagnosisWaitAtEndMs);
  RemoveWhatTheRunMadeUnlessInUse();
  if (g_com_initialised) {
    platform::CoUninitialize();
    g_com_initialised = false;
  }
  // A rule an earlier run left goes also when this one added none.
  if (!FirewallRule().held()) RemoveFirewallRule(kFirewallRuleName);
  FirewallRule().Remove();
  veltris_report::Reporter::Instance().Stop();
  TransportMgr::Instance().Stop();
  Logger::Instance().Shutdown();
}

int WinMain(HINSTANCE instance) {
  if (!Initialize(instance)) {
    Uninitialize();
    return 0;
  }
  SaveDeviceIdToRegistry(LumvarClient::LumvarDeviceId());
  StartEnvironmentReportThread();

  // Chosen before the front end, which shows the folders the job installs to.
  InstallJobKind kind = ChooseInstallJob();
  // A repair uses what the installer laid down as it is; where users could
  // change any of it (or a job that moved some aside was cut off), the job
  // would move it aside, so the product is laid out afresh instead. So is an
  // installed product that needs nothing else: nothing is started from what
  // users could change, and a run that started nothing and laid out nothing
  // would end as a success with the product unusable.
  std::string why;
  const bool afresh = kind != InstallJobKind::kInstall && InstalledFolderUsersCanChange(&why);
  if (afresh) {
    InstallAfreshAtInstalledFolders(why);
    kind = InstallJobKind::kInstall;
  }
  // Laying the product out afresh is an install: like one, it runs only
  // while no other installer does (start-up takes the instance mutex only
  // for a product not installed). Another one running ends this run with
  // its code, the product's folders as they are.
  if (afresh && AcquireInstallerMutex(InstallerChannel(), g_config->install_action, platform::IsProcessElevated())) {
    LOG("another installer runs: the product is not laid out afresh by this run");
    RefuseBesideAnotherInstaller();
    Uninitialize();
    return g_config->error_code();
  }

  const bool silent = ChooseSilentFrontEnd();
  std::optional<FrontEnd> front_end;
  if (g_front_end_maker) front_end = g_front_end_maker(silent);
  if (!front_end) LOG("the {} front end is not part of this program; nothing runs", silent ? "silent" : "window");

  std::shared_ptr<InstallImpl> job;
  if (kind == InstallJobKind::kInstall) {
    if (!afresh) LOG("not install zqx");
    if (front_end) job = std::make_shared<Install>(front_end->observer);
  } else if (kind == InstallJobKind::kNone && IsFullyInstalled()) {
    LOG("already install fully zqx. no actual install");
  } else if (kind == InstallJobKind::kNone) {
    LOG("alreay install engine. target is engine. no actual install");
  } else if (front_end) {
    // A partially installed product: only the window front end runs this
    // job (the silent one is never chosen then).
    job = std::make_shared<Reinstall>(front_end->observer);
  }
  // Links that the install of this product could not save come now.
  if (kind == InstallJobKind::kNone) CreateOwedLinks();
  // A product installed before its store library's digest was recorded gets
  // the record now, so that a later repair can take back its backup.
  if (kind != InstallJobKind::kInstall) store_ui::support::RecordFoundStoreUiDll();
  if (front_end) {
    front_end->set_job(std::move(job));
    front_end->exec();
  }

  Uninitialize();
  const int code = g_config->error_code();
  front_end.reset();
  return code;
}
