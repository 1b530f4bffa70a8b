#include "src/config/global_config.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include <fmt/format.h>

#include "base/hex_text.h"
#include "base/kept_answer.h"
#include "base/logger.h"
#include "base/version_compare.h"
#include "common/env/client_switches.h"
#include "common/env/default_tables.h"
#include "common/env/multi_inst.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "common/process/command_builder.h"
#include "platform/command_line.h"
#include "platform/crt_environment.h"
#include "platform/net.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace {

// The options in registration order with their value kinds.
enum class OptionKind { kInt, kUint64, kText };
struct OptionSpec {
  const wchar_t* name;
  OptionKind kind;
};
constexpr OptionSpec kOptions[] = {
    {L"force-channel", OptionKind::kUint64},
    {L"mode", OptionKind::kInt},
    {L"pullup-type", OptionKind::kInt},
    {L"show-install-tips", OptionKind::kInt},
    {L"disable-self-update", OptionKind::kInt},
    {L"full-install", OptionKind::kInt},
    {L"auto-start-market", OptionKind::kInt},
    {L"client-type", OptionKind::kInt},
    {L"create-desktop-link", OptionKind::kInt},
    {L"create-start-menu-link", OptionKind::kInt},
    {L"engine-type", OptionKind::kInt},
    {L"install-action", OptionKind::kInt},
    {L"install-ui", OptionKind::kInt},
    {L"app-install-mode", OptionKind::kInt},
    {L"auto-authorize", OptionKind::kInt},
    {L"auto-continue-install", OptionKind::kInt},
    {L"app-id", OptionKind::kText},
    {L"from-source", OptionKind::kText},
    {L"from", OptionKind::kInt},
    {L"download-directory", OptionKind::kText},
    {L"pseudo-protocol", OptionKind::kText},
    {L"sdk-product", OptionKind::kText},
    {L"window-config", OptionKind::kText},
    {L"use-outer-resource", OptionKind::kInt},
    {L"parent-installer-window-handle", OptionKind::kUint64},
    {L"window-top", OptionKind::kInt},
    {L"window-left", OptionKind::kInt},
};

}  // namespace

// Process-wide objects built before the program's entry, in this order:
// the configuration (with the parsed command line), the constant tables,
// the log's writer, then libcurl's global state with the proxy variables
// cleared, so that a proxy of the parent's environment never reaches the
// program's requests.
GConfig* g_config = &GConfig::Instance();

namespace {

struct ProcessStatics {
  ProcessStatics() {
    StoreSwitchDefaults();
    AutoStartSwitchDefaults();
    GetDefaultParams();
    SecurityProductWeights();
    // The log's writer is made before libcurl's load starts: a thread made
    // while the loader maps libcurl's libraries waits until it is done, and
    // the log starts while it runs.
    Logger::Instance().StartWriter();
    platform::InitNetworkLibraries();
    // The run-time's removal takes every spelling of a name, as on Windows:
    // libcurl reads both "https_proxy" and "HTTPS_PROXY".
    platform::_putenv("http_proxy=");
    platform::_putenv("https_proxy=");
    platform::SetEnvironmentVariableW(L"http_proxy", nullptr);
    platform::SetEnvironmentVariableW(L"https_proxy", nullptr);
  }
  ~ProcessStatics() { curl_global_cleanup(); }
};
const ProcessStatics g_process_statics;

}  // namespace

GConfig& GConfig::Instance() {
  static GConfig config(platform::SplitCommandLine(platform::GetCommandLineW()));
  return config;
}

GConfig::GConfig(const std::vector<std::wstring>& args) {
  for (const auto& option : kOptions) {
    switch (option.kind) {
      case OptionKind::kInt:
        parser.add_int(option.name);
        break;
      case OptionKind::kUint64:
        parser.add_uint64(option.name);
        break;
      case OptionKind::kText:
        parser.add_text(option.name);
        break;
    }
  }
  // Every option is required, so the parse always records the missing ones;
  // its result is not used.
  parser.parse(args);
}

bool GConfig::Init() {
  InitInstallConfig();
  InitDefaultDirectory();
  ParseCmd();
  ParseRecommendId();

  // The program's own file version is the version in effect; the JSON's is
  // only logged.
  const std::string file_version = GetModuleFileVersion();
  LOG("install version: {} real {}", install_config.version.value_or(""), file_version);
  install_config.version = file_version;

  const std::wstring override_version =
      RegReadString(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Veltris", L"override_install_version", L"1.0.0.0");
  if (override_version != L"1.0.0.0") {
    const std::string text = WideToUtf8(override_version);
    LOG("override installer version {}", text);
    install_config.version = text;
  }

  if (!IsInstalled()) {
    const std::uint64_t channel = install_config.channel_id.value_or(2000);
    LOG("set channel id: {}", channel);
    const std::wstring key = MultiInst::Instance().ComponentRegKey(0);
    RegWriteQword(HKEY_LOCAL_MACHINE, key, L"ChannelId", static_cast<std::uint32_t>(channel));
    RegWriteString(HKEY_LOCAL_MACHINE, key, L"InstallSource", Utf8ToWide(install_json));
  }
  return true;
}

void GConfig::ParseCmd() {
  auto int_value = [&](const wchar_t* name, std::int32_t fallback = 0) {
    return parser.get_int(name).value_or(fallback);
  };
  auto text_value = [&](const wchar_t* name) { return WideToUtf8(parser.get_text(name).value_or(L"")); };
  InstallConfig& c = install_config;

  if (parser.exist(L"force-channel")) {
    const std::uint64_t origin = c.channel_id.value_or(0);
    const std::uint64_t forced = parser.get_uint64(L"force-channel").value_or(0);
    LOG("[ForceChannel][Origin]:{} [Force]: {}", origin, forced);
    c.channel_id = forced;
  }
  if (parser.exist(L"pullup-type")) c.pullup_type = int_value(L"pullup-type");
  if (parser.exist(L"mode")) c.install_mode = int_value(L"mode");
  if (parser.exist(L"show-install-tips")) show_install_tips = int_value(L"show-install-tips") != 0;
  if (parser.exist(L"disable-self-update")) disable_self_update = int_value(L"disable-self-update") != 0;
  if (parser.exist(L"full-install")) full_install = int_value(L"full-install") != 0;
  if (parser.exist(L"auto-start-market")) {
    c.auto_start_market = static_cast<std::uint32_t>(int_value(L"auto-start-market"));
  }
  if (parser.exist(L"client-type")) c.client_type = int_value(L"client-type", -1);
  if (parser.exist(L"create-desktop-link")) {
    c.create_desktop_link = static_cast<std::uint32_t>(int_value(L"create-desktop-link"));
  }
  if (parser.exist(L"create-start-menu-link")) {
    c.create_start_menu_link = static_cast<std::uint32_t>(int_value(L"create-start-menu-link"));
  }
  if (parser.exist(L"app-id")) c.app_id = text_value(L"app-id");
  if (parser.exist(L"app-install-mode")) ctrl_flags |= kCtrlShowProgress;
  if (parser.exist(L"pseudo-protocol")) c.client_pseudo_protocol = text_value(L"pseudo-protocol");
  if (parser.exist(L"auto-authorize")) c.auto_authorize = int_value(L"auto-authorize");
  if (parser.exist(L"download-directory")) {
    // Read and accepted; nothing uses it.
    (void)parser.get_text(L"download-directory");
  }
  if (parser.exist(L"engine-type")) engine_type = int_value(L"engine-type");
  if (parser.exist(L"install-action")) install_action = int_value(L"install-action");
  if (parser.exist(L"install-ui")) install_ui = int_value(L"install-ui");
  if (parser.exist(L"sdk-product")) sdk_product = text_value(L"sdk-product");
  if (parser.exist(L"window-config")) window_config = text_value(L"window-config");
  if (parser.exist(L"from")) from_code = int_value(L"from");
  if (parser.exist(L"use-outer-resource")) use_outer_resource = int_value(L"use-outer-resource") == 1;
  if (parser.exist(L"parent-installer-window-handle")) {
    parent_installer_window = parser.get_uint64(L"parent-installer-window-handle").value_or(0);
  }
  if (parser.exist(L"window-top")) window_top = int_value(L"window-top");
  if (parser.exist(L"window-left")) window_left = int_value(L"window-left");

  LOG("[PullupType]: {} [InstallMode]: {}", c.pullup_type.value_or(0), c.install_mode.value_or(0));
}

void GConfig::ParseRecommendId() {
  const std::string link = install_config.client_pseudo_protocol.value_or("");
  if (link.empty()) return;
  ParsedUrl url = ParseUrl(link);
  auto it = url.params.find("rid");
  rid = it == url.params.end() ? std::string() : it->second;
}

std::string GConfig::GetExperimentId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return experiment_id_;
}

void GConfig::SetExperimentId(std::string id) {
  std::lock_guard<std::mutex> lock(mutex_);
  experiment_id_ = std::move(id);
}

std::string GConfig::error_message(int index) const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return error_messages_.at(index);
}

void GConfig::set_error_message(int index, std::string text) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  error_messages_.at(index) = std::move(text);
}

std::array<std::string, 3> GConfig::error_messages() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return error_messages_;
}

std::string GConfig::current_component() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return current_component_;
}

void GConfig::set_current_component(std::string name) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  current_component_ = std::move(name);
}

void GConfig::RecordError(std::int32_t code, std::initializer_list<std::int32_t> details,
                          std::initializer_list<std::string> messages) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  error_code_.store(code);
  int index = 0;
  for (std::int32_t detail : details) detail_codes_.at(index++).store(detail);
  index = 0;
  for (const std::string& message : messages) error_messages_.at(index++) = message;
}

ErrorRecord GConfig::error_record() const {
  ErrorRecord record;
  // Under the lock RecordError writes under, so a record is read whole.
  std::lock_guard<std::mutex> lock(text_mutex_);
  record.error_code = error_code();
  for (int i = 0; i < 4; ++i) record.detail_codes[i] = detail_code(i);
  record.error_messages = error_messages_;
  record.current_component = current_component_;
  return record;
}

std::wstring GConfig::install_dir() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return install_dir_;
}
void GConfig::set_install_dir(std::wstring dir) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  install_dir_ = std::move(dir);
}
std::wstring GConfig::data_dir() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return data_dir_;
}
void GConfig::set_data_dir(std::wstring dir) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  data_dir_ = std::move(dir);
}
std::wstring GConfig::download_dir() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return download_dir_;
}
void GConfig::set_download_dir(std::wstring dir) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  download_dir_ = std::move(dir);
}

std::wstring GetStoreUiDllPath() {
  std::wstring dir = MultiInst::Instance().ComponentVersionDir(1, false);
  if (dir.empty()) return dir;  // no version folder of ours
  if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir + L"store_ui_dll.dll";
}

namespace {

// The product as the first look of the process found it.
struct FoundInstall {
  bool installed = false;
  // The application's files are there, but the run that laid them down
  // ended before its last step.
  bool unfinished = false;
};

FoundInstall LookForInstall() {
  FoundInstall f;
  if (!MultiInst::Instance().IsApplicationInstalled()) return f;
  // Installed only once a run finishes.
  if (IsInstallUnfinished()) {
    LOG("the last install did not finish; installing again");
    f.unfinished = true;
    return f;
  }
  f.installed = true;
  return f;
}

// The installed-state answers of the process, each kept once worked out.
struct InstalledAnswers {
  KeptAnswer<FoundInstall> found;
  KeptAnswer<bool> full;     // asks found
  KeptAnswer<bool> partial;  // asks found and full
};

InstalledAnswers& Answers() {
  static InstalledAnswers* answers = new InstalledAnswers();  // never destroyed: threads may ask while the process ends
  return *answers;
}

FoundInstall FindInstall() { return Answers().found.Get(LookForInstall); }

// Whether the installed product shows its store library (IsFullyInstalled
// keeps the first answer).
bool LookForFullInstall() {
  if (!IsInstalled()) return false;
  // A version folder behind a user's link (or outside the install root)
  // that still shows the store's library: the product is taken as
  // installed, so the run keeps to the installed road, where nothing is
  // started or made there, instead of a repair through the window that
  // would wait for a user even in a silent run. Without the library it
  // reads as partly installed and the repair refuses the link.
  if (MultiInst::Instance().RefusedVersionDirShows(kComponentApplication, L"store_ui_dll.dll")) {
    LOG("the version folder of the product is not used, its store library is there; taken as installed");
    return true;
  }
  const std::wstring dll = GetStoreUiDllPath();
  if (platform::GetFileAttributesW(dll.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  MultiInst& inst = MultiInst::Instance();
  const std::uint64_t brand = RegReadQword(HKEY_CURRENT_USER, inst.ComponentRegKey(1), L"BrandCode", 0);
  return brand != 10 && CompareVersion(inst.MainVersion(), L"3.0.87.0") < 0;
}

}  // namespace

bool IsInstalled() { return FindInstall().installed; }

bool WasLastInstallUnfinished() { return FindInstall().unfinished; }

bool IsFullyInstalled() { return Answers().full.Get(LookForFullInstall); }

bool IsPartiallyInstalled() {
  return Answers().partial.Get([] { return IsInstalled() && !IsFullyInstalled(); });
}

void ForgetInstalledState() {
  InstalledAnswers& a = Answers();
  a.partial.Forget();
  a.full.Forget();
  a.found.Forget();
}

bool IsSilentMode() { return g_config->install_config.install_mode.value_or(0) == 2; }

bool IsSilentRun() { return IsSilentMode() && !IsPartiallyInstalled(); }

bool HasTargetApp() {
  const InstallConfig& c = g_config->install_config;
  const std::string app_id = c.app_id.value_or("");
  if (app_id.empty()) return false;
  if (app_id.rfind(fmt::format("com.pczqxsdk.install.{}", ""), 0) == 0) return false;
  return !c.app_pullup_type || *c.app_pullup_type != 2;
}

bool IsFromPczqxSdk() { return g_config->install_config.source_trace.value_or("") == "PczqxSdk"; }
