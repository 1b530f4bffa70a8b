/*
 * Builds the texts and addresses behind the installer's feedback controls and acts on them: an
 * error-code text from the global config, a clipboard text, the feedback page's address and an
 * upload request. OpenJoinGroupLink and OpenFeedbackPage are the entry points. With a diagnosis
 * they call StartDiagnosis and put the error codes on the clipboard at once. They then register a
 * callback with WhenDiagnosisCollected that copies again with the archive path and, for the
 * feedback page, opens the page. ErrorCodesText is taken once before the callback is registered,
 * so both clipboard copies and the page use the same codes.
 */
#include "src/diagnosis/feedback.h"

#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/hex_text.h"
#include "base/https_link.h"
#include "base/logger.h"
#include "common/env/multi_inst.h"
#include "common/net/http_request.h"
#include "common/net/service_hosts.h"
#include "common/process/process_utils.h"
#include "common/system/clipboard.h"
#include "common/system/system_info.h"
#include "platform/clipboard.h"
#include "platform/display_devices.h"
#include "platform/files.h"
#include "platform/system_facts.h"
#include "platform/win_error.h"
#include "report/lumvar_client.h"
#include "src/config/global_config.h"
#include "src/diagnosis/diagnosis.h"

namespace {

constexpr const char* kFeedbackProductId = "440012";
constexpr const char* kFeedbackLabel = "veltris-install";

// Every customInfo field carries text: an empty label, page text or third text becomes the word
// null.
std::string NullWhenEmpty(const std::string& text) { return text.empty() ? "null" : text; }

void OpenInBrowser(const std::string& address) {
  OpenWebPage(Utf8ToWide(address));
}

// Whole GiB of physical memory, rounded down by the shift: 17,045,000,000 bytes gives 15. The
// result is 0 when the status cannot be read.
std::uint64_t InstalledMemoryGiB() {
  MEMORYSTATUSEX status;
  if (!platform::GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys >> 30;
}

}  // namespace

bool Upload(const std::string& remote_path, const std::wstring& archive_path) {
  // A missing archive fails before any request is made.
  if (platform::GetFileAttributesW(archive_path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  const std::string address = fmt::format("https://{}/upload/callback_log?remote_path={}",
                                          LogUploadHost(MultiInst::Instance().IsApiDebugMode()), remote_path);
  const HttpResponse response = CurlUploadFile(address, WideToUtf8(archive_path));
  // A transport error (nonzero error_code) and an HTTP status of 400 or more both count as
  // failure.
  if (response.http_code >= 400 || response.error_code != 0) {
    LOG("upload diagnosis fail, error code [{}], http code [{}]", response.error_code, response.http_code);
    return false;
  }
  return true;
}

std::string ErrorCodesText() {
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", g_config->error_code(), g_config->detail_code(0),
                     g_config->detail_code(1), g_config->detail_code(2), g_config->detail_code(3));
}

void CopyDiagnosisInfo(const std::string& first, const std::string& second) {
  using base::clipboard::ClipboardException;
  const std::string text = fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", first,
                                       static_cast<std::uint32_t>(MultiInst::Instance().ChannelId()), second);
  base::clipboard::ScopedClipboard guard;
  auto fail = [](const char* message) {
    throw ClipboardException(message, static_cast<std::int32_t>(platform::GetLastError()));
  };
  try {
    // The guard is marked as holding the clipboard only after the open succeeded, so a failed open
    // is never closed by it.
    if (!platform::OpenClipboard(nullptr)) fail("OpenClipboard fail");
    guard.opened = true;
    platform::EmptyClipboard();
    // The block is one byte longer than the text to hold its terminator; the clipboard takes only
    // a movable block.
    guard.memory = platform::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, text.size() + 1);
    if (guard.memory == nullptr) fail("GlobalAlloc fail");
    void* data = platform::GlobalLock(guard.memory);
    if (data == nullptr) fail("GlobalLock fail");
    std::memcpy(data, text.c_str(), text.size() + 1);
    // GlobalUnlock returns FALSE with the last error ERROR_SUCCESS when the lock count drops to
    // zero, which is the expected case here; only FALSE with another error counts as a failure.
    if (!platform::GlobalUnlock(guard.memory) && platform::GetLastError() != ERROR_SUCCESS) fail("GlobalUnlock fail");
    if (platform::SetClipboardData(CF_TEXT, guard.memory) == nullptr) fail("SetClipboardData fail");
    guard.memory = nullptr;  // the clipboard owns the block now
  } catch (const ClipboardException&) {
    // Nothing more: the guard closes the clipboard and frees a block it kept.
  }
}

std::string DisplayDevicesText() {
  std::set<std::string> names;
  DISPLAY_DEVICEW device;
  for (DWORD index = 0; platform::EnumDisplayDevicesW(nullptr, index, &device, EDD_GET_DEVICE_INTERFACE_NAME);
       ++index) {
    names.insert(WideToUtf8(device.DeviceString));
    // The structure is cleared before the next index. The set drops repeated names and sorts the
    // rest, so two adapters of one model give one name.
    device = DISPLAY_DEVICEW();
  }
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ";";
    text += name;
  }
  return text;
}

std::string FeedbackPageUrl(const std::string& device_id, const std::string& label, const std::string& page_text,
                            const std::string& third, const std::string& version) {
  // The nickname is the fixed prefix plus the device id's last four characters: "ab12cd34" gives
  // the prefix and "cd34". An id of four or fewer characters is used whole.
  const std::string nickname = "隐士" + (device_id.size() > 4 ? device_id.substr(device_id.size() - 4) : device_id);
  const std::string avatar =
      fmt::format("https://{}/static/desktop/img/products/def-product-logo.png", kFeedbackStaticHost);
  int vendor = 0;
  std::string brand;
  GetCpuVendor(&vendor, &brand);
  const std::string client_info = fmt::format("{}|{}|{}", brand, DisplayDevicesText(), InstalledMemoryGiB());
  std::string client_version = version;
  // An empty version is replaced by the main version, the application component's version and a
  // fixed name, joined by "|".
  if (client_version.empty()) {
    MultiInst& env = MultiInst::Instance();
    client_version = fmt::format("{}|{}|{}", WideToUtf8(env.MainVersion()),
                                 WideToUtf8(env.ComponentVersion(kComponentApplication)), "Morvane");
  }
  const std::string os_version = fmt::format("windows|{}", GetNtVersionString());
  // Six fields: the label, the page text and the third text (each "null" when empty), then two
  // fixed "null" fields and 0.
  const std::string custom_info = fmt::format("{}|{}|{}|{}|{}|{}", NullWhenEmpty(label), NullWhenEmpty(page_text),
                                              NullWhenEmpty(third), "null", "null", 0);
  return fmt::format(
      "https://{}/product/{}?nickname={}&avatar=\"{}\"&openid={}&clientInfo={}&clientVersion={}&osVersion={}"
      "&customInfo={}",
      kFeedbackHost, kFeedbackProductId, nickname, avatar, device_id, client_info, client_version, os_version,
      custom_info);
}

namespace {

void OpenFeedbackPageWith(const std::string& page_text) {
  // The version comes from the install config; when it has none, the empty text makes
  // FeedbackPageUrl build one from the environment.
  const std::string address = FeedbackPageUrl(LumvarClient::LumvarDeviceId(), kFeedbackLabel, page_text, "",
                                              g_config->install_config.version.value_or(""));
  OpenInBrowser(address);
}

}  // namespace

void OpenJoinGroupLink(const std::string& link, bool with_diagnosis) {
  // A link that is not https is only logged; the diagnosis part below runs either way.
  if (IsHttpsLink(link)) {
    OpenInBrowser(link);
  } else {
    LOG("join link is not an https link, not opened");
  }
  if (with_diagnosis) {
    StartDiagnosis();
    // What is known goes to the clipboard at once: the channel and the
    // error codes. The path follows once its archive is written.
    const std::string codes = ErrorCodesText();
    CopyDiagnosisInfo("", codes);
    // The codes are captured by value because the callback can run after this function has
    // returned, on the thread that completes the diagnosis.
    WhenDiagnosisCollected([codes](const std::optional<std::string>& path) {
      // Without an archive, the first copy with its empty path stays on the clipboard.
      if (path) CopyDiagnosisInfo(*path, codes);
    });
  }
}

void OpenFeedbackPage(bool with_diagnosis) {
  if (!with_diagnosis) {
    OpenFeedbackPageWith(ErrorCodesText());
    return;
  }
  StartDiagnosis();
  const std::string codes = ErrorCodesText();
  CopyDiagnosisInfo("", codes);
  // The page opens once the archive is written, with its path; without an
  // archive it carries the error codes, as when no diagnosis was asked for.
  WhenDiagnosisCollected([codes](const std::optional<std::string>& path) {
    if (path) CopyDiagnosisInfo(*path, codes);
    // The page opens in every case: its text is the archive path when there is one, else the
    // codes.
    OpenFeedbackPageWith(path ? *path : codes);
  });
}
