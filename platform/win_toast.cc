/*
 * Records toast notifications instead of displaying them: a WinToastTemplate collects a template
 * type, its fixed number of text fields, paths, audio and duration, and the process-wide WinToast
 * turns each shown toast into one JSON line of the machine's toast journal. The kit needs an app
 * name and user model id, then a successful initialize(), before showToast succeeds; the setters,
 * initialize() and showToast all lock mu_. Each successful show takes the next id and keeps its
 * handler in handlers_, where it is never called.
 */
#include "platform/win_toast.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/system_facts.h"
#include "platform/text.h"

namespace WinToastLib {
namespace {

// Indexed by the enum's value, so the table's order must follow WinToastTemplateType; e.g. Text03
// is 6 and gets counts[6] = 2 fields. A value outside the eight gives a template with no text
// fields.
std::size_t FieldCount(WinToastTemplate::WinToastTemplateType type) {
  static const std::size_t counts[] = {1, 2, 2, 3, 1, 2, 2, 3};
  auto k = static_cast<std::size_t>(type);
  return k < sizeof(counts) / sizeof(counts[0]) ? counts[k] : 0;
}

// Same order as the enum; an out-of-range value is journaled as "unknown".
const char* TemplateName(WinToastTemplate::WinToastTemplateType type) {
  static const char* names[] = {"ImageAndText01", "ImageAndText02", "ImageAndText03", "ImageAndText04",
                                "Text01",         "Text02",         "Text03",         "Text04"};
  auto k = static_cast<std::size_t>(type);
  return k < sizeof(names) / sizeof(names[0]) ? names[k] : "unknown";
}

const char* DurationName(WinToastTemplate::Duration d) {
  switch (d) {
    case WinToastTemplate::Short:
      return "short";
    case WinToastTemplate::Long:
      return "long";
    default:
      return "system";
  }
}

const char* AudioName(WinToastTemplate::AudioOption a) {
  switch (a) {
    case WinToastTemplate::Silent:
      return "silent";
    case WinToastTemplate::Loop:
      return "loop";
    default:
      return "default";
  }
}

// Opens the journal for each entry and writes the whole line in one call under the lock; returns
// false if the file cannot be opened or the write is short, which showToast reports as
// NotDisplayed.
bool AppendJournal(const nlohmann::json& entry) {
  std::string line = entry.dump() + "\n";
  int fd = ::open((platform::MachineRoot() / "toast_journal.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0644);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);  // whole lines, also from several processes
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

void SetError(WinToast::WinToastError* out, WinToast::WinToastError e) {
  if (out != nullptr) *out = e;
}

}  // namespace

WinToastTemplate::WinToastTemplate(WinToastTemplateType type) : type_(type), text_fields_(FieldCount(type)) {}

void WinToastTemplate::setTextField(const std::wstring& text, TextField position) {
  auto k = static_cast<std::size_t>(position);
  // Positions beyond the template's field count are dropped, e.g. ThirdLine on ImageAndText02,
  // which has two fields.
  if (k < text_fields_.size()) text_fields_[k] = text;
}

void WinToastTemplate::setImagePath(const std::wstring& image_path) { image_path_ = image_path; }
void WinToastTemplate::setAudioPath(const std::wstring& audio_path) { audio_path_ = audio_path; }
void WinToastTemplate::setAudioOption(AudioOption option) { audio_option_ = option; }
void WinToastTemplate::setDuration(Duration duration) { duration_ = duration; }

WinToast* WinToast::instance() {
  static WinToast* kit = new WinToast();  // lives as long as the process
  return kit;
}

bool WinToast::isCompatible() {
  DWORD major = 0, minor = 0, build = 0;
  platform::RtlGetNtVersionNumbers(&major, &minor, &build);
  // Windows 8 is NT 6.2: 6.1 fails, while 6.2 and 10.0 pass.
  bool windows8_or_later = major > 6 || (major == 6 && minor >= 2);
  return windows8_or_later && platform::MachineSetting<bool>("toast/available", true);
}

void WinToast::setAppName(const std::wstring& app_name) {
  std::lock_guard<std::mutex> lock(mu_);
  app_name_ = app_name;
}

void WinToast::setAppUserModelId(const std::wstring& aumid) {
  std::lock_guard<std::mutex> lock(mu_);
  aumid_ = aumid;
}

bool WinToast::initialize(WinToastError* error) {
  std::lock_guard<std::mutex> lock(mu_);
  // Cleared first, so a failed re-initialization leaves the kit unusable until a later call
  // succeeds.
  initialized_ = false;
  if (!isCompatible()) {
    SetError(error, SystemNotSupported);
    return false;
  }
  if (app_name_.empty() || aumid_.empty()) {
    SetError(error, InvalidAppUserModelID);
    return false;
  }
  initialized_ = true;
  SetError(error, NoError);
  return true;
}

std::int64_t WinToast::showToast(const WinToastTemplate& toast, IWinToastHandler* handler, WinToastError* error) {
  // Taken before any check, so on every failing return the handler is deleted here rather than
  // kept.
  std::unique_ptr<IWinToastHandler> owned(handler);
  std::lock_guard<std::mutex> lock(mu_);
  if (!initialized_) {
    SetError(error, NotInitialized);
    return -1;
  }
  if (owned == nullptr) {
    SetError(error, InvalidHandler);
    return -1;
  }
  if (platform::MachineSetting<bool>("toast/show_fails", false)) {
    SetError(error, NotDisplayed);
    return -1;
  }
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& f : toast.textFields()) fields.push_back(platform::WideToUtf8(f));
  // next_id_ advances only after the journal write succeeds, so a failed show uses up no id.
  const std::int64_t id = next_id_;
  nlohmann::json entry = {{"id", id},
                          {"app_name", platform::WideToUtf8(app_name_)},
                          {"app_user_model_id", platform::WideToUtf8(aumid_)},
                          {"template", TemplateName(toast.type())},
                          {"text_fields", fields},
                          {"image_path", platform::WideToUtf8(toast.imagePath())},
                          {"duration", DurationName(toast.duration())},
                          {"audio_option", AudioName(toast.audioOption())},
                          {"audio_path", platform::WideToUtf8(toast.audioPath())},
                          {"process_id", platform::GetCurrentProcessId()},
                          {"time", platform::FileTimeNow()}};
  if (!AppendJournal(entry)) {
    SetError(error, NotDisplayed);
    return -1;
  }
  ++next_id_;
  handlers_.push_back(std::move(owned));
  SetError(error, NoError);
  return id;
}

}  // namespace WinToastLib
