/*
 * Implements the paint manager. Process-wide skin settings live in one mutex-guarded Statics
 * record shared by the static setters and getters. LoadSkinFile and GetImageInfo read skin bytes
 * either from the in-memory ZIP or from the machine, depending on the resource type. Each window's
 * manager is bound by Init and then AttachDialog, after which it owns the control tree, fonts,
 * option groups, notifiers, filters and timers. MessageHandler is its share of the window
 * procedure: WM_TIMER becomes "timer" notifications, WM_KIT_DRIVE goes to HandleDrive to click,
 * type or snapshot, and other messages are offered to the filters, with outcomes written to the
 * window journal.
 */
#include "kit/paint_manager_ui.h"

#include <algorithm>
#include <mutex>

#include "kit/control_ui.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "platform/window_journal.h"

namespace platform::kit {
namespace {

// Every process-wide setting of the kit, each read and written under mu; the ZIP is a shared
// pointer, so a caller holding GetResourceZipHandle keeps its archive after it is replaced or
// cleared.
struct Statics {
  std::mutex mu;
  HINSTANCE instance = nullptr;
  std::wstring resource_path;
  int resource_type = UILIB_FILE;
  std::shared_ptr<const SkinZip> zip;
  bool exit_on_skin_failure = true;
};

// Allocated on first use and never destroyed, so static getters called during process exit still
// find a live record.
Statics& S() {
  static Statics* s = new Statics();
  return *s;
}

// True for a path such as "C:\skin\a.png", whose second character is a colon after a letter; such
// paths bypass the resource path.
bool HasDrive(const std::wstring& path) {
  return path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0]);
}

// found is set whatever the bytes are; width and height stay 0 unless the data starts with the
// eight bytes of kPng and holds at least 24 bytes.
TImageInfo InfoFromBytes(const std::string& bytes) {
  TImageInfo info;
  info.found = true;
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 24 && std::equal(kPng, kPng + 8, reinterpret_cast<const unsigned char*>(bytes.data()))) {
    // Reads four bytes most significant first: 00 00 01 00 gives 256.
    auto be32 = [&](size_t at) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
      return static_cast<int>((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    };
    info.width = be32(16);
    info.height = be32(20);
  }
  return info;
}

// A whole file of the machine, read through the file calls (so the drive
// rules hold); nothing with the last error set when it cannot be read.
std::optional<std::string> ReadMachineFile(const std::wstring& windows_path) {
  HANDLE file = CreateFileW(windows_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    DWORD read = 0;
    // A failed read ends the loop with ok false; a read of zero bytes marks the end of the file.
    if (!ReadFile(file, buffer, sizeof(buffer), &read, nullptr)) {
      ok = false;
      break;
    }
    if (read == 0) break;
    bytes.append(buffer, read);
  }
  // The error is saved before CloseHandle can overwrite it, and restored only on a failed read, so
  // callers see the read's own error.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    SetLastError(error);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide resources.

void CPaintManagerUI::SetInstance(HINSTANCE instance) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().instance = instance;
}

HINSTANCE CPaintManagerUI::GetInstance() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().instance;
}

std::wstring CPaintManagerUI::GetInstancePath() {
  wchar_t own_path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, own_path, MAX_PATH);
  // Empty when the path cannot be read or fills the whole buffer, which may mean it was truncated;
  // otherwise everything up to and including the last backslash.
  if (n == 0 || n >= MAX_PATH) return L"";
  const std::wstring win(own_path, n);
  auto slash = win.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : win.substr(0, slash + 1);
}

void CPaintManagerUI::SetResourcePath(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().resource_path = path;
  // Adds a backslash unless the path already ends in either slash, so "skin" becomes "skin\" and
  // LoadSkinFile can append a name directly; an empty path stays empty.
  if (!S().resource_path.empty() && S().resource_path.back() != L'\\' && S().resource_path.back() != L'/') {
    S().resource_path.push_back(L'\\');
  }
}

std::wstring CPaintManagerUI::GetResourcePath() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().resource_path;
}

void CPaintManagerUI::SetResourceType(int type) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().resource_type = type;
}

int CPaintManagerUI::GetResourceType() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().resource_type;
}

HINSTANCE CPaintManagerUI::GetResourceDll() { return GetInstance(); }

bool CPaintManagerUI::SetResourceZip(const void* data, unsigned size, const char* password) {
  std::shared_ptr<const SkinZip> zip;
  // With a password nothing is opened and zip stays null; on either failure the null is still
  // stored below, dropping any earlier archive.
  if (password == nullptr || *password == '\0') {
    DWORD err = ERROR_SUCCESS;
    zip = SkinZip::Open(data, size, &err);
    if (!zip) SetLastError(err);
  } else {
    SetLastError(ERROR_NOT_SUPPORTED);
  }
  std::lock_guard<std::mutex> lock(S().mu);
  S().zip = zip;
  return zip != nullptr;
}

std::shared_ptr<const SkinZip> CPaintManagerUI::GetResourceZipHandle() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().zip;
}

void CPaintManagerUI::ClearResourceZip() {
  std::lock_guard<std::mutex> lock(S().mu);
  S().zip.reset();
}

void CPaintManagerUI::SetExitOnSkinFailure(bool exit) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().exit_on_skin_failure = exit;
}

bool CPaintManagerUI::GetExitOnSkinFailure() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().exit_on_skin_failure;
}

std::optional<std::string> CPaintManagerUI::LoadSkinFile(const std::wstring& name) {
  // Any type other than the file and ZIP-resource types falls through to ERROR_NOT_SUPPORTED.
  int type = GetResourceType();
  if (type == UILIB_ZIPRESOURCE) {
    auto zip = GetResourceZipHandle();
    if (!zip) {
      SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
      return std::nullopt;
    }
    const std::string* bytes = zip->Read(name);
    if (bytes == nullptr) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return std::nullopt;
    }
    return *bytes;
  }
  // Relative names are joined to the resource path: with "D:\app\skin\" the name "btn.png" reads
  // "D:\app\skin\btn.png".
  if (type == UILIB_FILE) return ReadMachineFile(HasDrive(name) ? name : GetResourcePath() + name);
  SetLastError(ERROR_NOT_SUPPORTED);
  return std::nullopt;
}

TImageInfo CPaintManagerUI::GetImageInfo(const std::wstring& image) {
  if (image.empty()) return {};
  // Drive paths are read from the machine whatever the resource type; an empty name or an
  // unreadable file gives found false and zero size.
  if (HasDrive(image)) {
    auto bytes = ReadMachineFile(image);
    return bytes ? InfoFromBytes(*bytes) : TImageInfo();
  }
  auto bytes = LoadSkinFile(image);
  return bytes ? InfoFromBytes(*bytes) : TImageInfo();
}

// ---------------------------------------------------------------------------
// Per window.

CPaintManagerUI::CPaintManagerUI() = default;

CPaintManagerUI::~CPaintManagerUI() {
  // Window timers are killed first, while hwnd_ still names the window.
  RemoveAllTimers();
  // Controls leave their option groups while the manager still exists.
  root_.reset();
}

void CPaintManagerUI::Init(HWND hwnd) {
  // Must precede the other per-window calls, since timers, journal lines and drive handling use
  // the handle and class stored here.
  hwnd_ = hwnd;
  window_class_ = GetClassNameW(hwnd);
}

bool CPaintManagerUI::AttachDialog(CControlUI* root) {
  if (root == nullptr) return false;
  // A null root leaves the existing tree alone; otherwise the previous root is destroyed before
  // the new one is wired to this manager.
  root_.reset(root);
  root_->SetManager(this, nullptr);
  attached_ = true;
  return true;
}

CControlUI* CPaintManagerUI::FindControl(const std::wstring& name) const {
  if (!root_ || name.empty()) return nullptr;
  return root_->FindControl(name);
}

void CPaintManagerUI::SetInitSize(int cx, int cy) {
  init_size_.cx = cx;
  init_size_.cy = cy;
  // The size is stored in any case; the window is resized only when it exists and both sides are
  // positive.
  if (hwnd_ != nullptr && cx > 0 && cy > 0) SetWindowPos(hwnd_, nullptr, 0, 0, cx, cy, SWP_NOMOVE | SWP_NOZORDER);
}

void CPaintManagerUI::SetWindowAttribute(const std::wstring& name, const std::wstring& value) {
  window_attributes_[name] = value;
}

std::wstring CPaintManagerUI::GetWindowAttribute(const std::wstring& name) const {
  auto it = window_attributes_.find(name);
  return it == window_attributes_.end() ? std::wstring() : it->second;
}

void CPaintManagerUI::AddFont(int id, const TFontInfo& font, bool is_default) {
  // A negative id takes one past the largest id in use: with fonts 0 and 3 it becomes 4, and the
  // first font gets 0. An existing id is overwritten.
  if (id < 0) id = fonts_.empty() ? 0 : fonts_.rbegin()->first + 1;
  fonts_[id] = font;
  if (is_default) default_font_ = id;
}

const TFontInfo* CPaintManagerUI::GetFont(int id) const {
  auto it = fonts_.find(id);
  return it == fonts_.end() ? GetDefaultFontInfo() : &it->second;
}

const TFontInfo* CPaintManagerUI::GetDefaultFontInfo() const {
  auto it = fonts_.find(default_font_);
  if (it != fonts_.end()) return &it->second;
  // When the default id names no font, the font with the smallest id stands in; nullptr only when
  // no font was added.
  return fonts_.empty() ? nullptr : &fonts_.begin()->second;
}

bool CPaintManagerUI::AddOptionGroup(const std::wstring& group, COptionUI* option) {
  auto& list = option_groups_[group];
  // The same option is refused a second time, so it appears at most once per group.
  if (std::find(list.begin(), list.end(), option) != list.end()) return false;
  list.push_back(option);
  return true;
}

std::vector<COptionUI*> CPaintManagerUI::GetOptionGroup(const std::wstring& group) const {
  auto it = option_groups_.find(group);
  return it == option_groups_.end() ? std::vector<COptionUI*>() : it->second;
}

void CPaintManagerUI::RemoveOptionGroup(const std::wstring& group, COptionUI* option) {
  auto it = option_groups_.find(group);
  if (it == option_groups_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), option), list.end());
  // An emptied group is erased, so GetOptionGroup then returns an empty vector, as for a group
  // never created.
  if (list.empty()) option_groups_.erase(it);
}

bool CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
  if (notifier == nullptr || std::find(notifiers_.begin(), notifiers_.end(), notifier) != notifiers_.end()) {
    return false;
  }
  notifiers_.push_back(notifier);
  return true;
}

bool CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
  auto it = std::find(notifiers_.begin(), notifiers_.end(), notifier);
  if (it == notifiers_.end()) return false;
  notifiers_.erase(it);
  return true;
}

void CPaintManagerUI::SendNotify(TNotifyUI& msg, bool /*async*/) {
  // The async flag is ignored: every notifier runs before this returns.
  msg.dwTimestamp = GetTickCount();
  // Timer notifications stay out of the journal; others record the sender's name, or an empty one
  // without a sender.
  if (msg.sType != DUI_MSGTYPE_TIMER && hwnd_ != nullptr) {
    AppendWindowJournal("notify", {{"hwnd", HandleText(hwnd_)},
                                   {"class", WideToUtf8(window_class_)},
                                   {"type", WideToUtf8(msg.sType)},
                                   {"control", msg.pSender ? WideToUtf8(msg.pSender->GetName()) : ""}});
  }
  // A notifier may close the window; work on a copy of the list.
  auto notifiers = notifiers_;
  for (INotifyUI* n : notifiers) n->Notify(msg);
}

void CPaintManagerUI::SendNotify(CControlUI* control, const wchar_t* type, WPARAM wparam, LPARAM lparam,
                                 bool async) {
  TNotifyUI msg;
  msg.sType = type != nullptr ? type : L"";
  msg.pSender = control;
  msg.wParam = wparam;
  msg.lParam = lparam;
  SendNotify(msg, async);
}

bool CPaintManagerUI::AddMessageFilter(IMessageFilterUI* filter) {
  if (filter == nullptr || std::find(filters_.begin(), filters_.end(), filter) != filters_.end()) return false;
  filters_.push_back(filter);
  return true;
}

bool CPaintManagerUI::RemoveMessageFilter(IMessageFilterUI* filter) {
  auto it = std::find(filters_.begin(), filters_.end(), filter);
  if (it == filters_.end()) return false;
  filters_.erase(it);
  return true;
}

void CPaintManagerUI::JournalTimer(const char* event, const TimerInfo& t) {
  // t.control is never null here, because SetTimer refuses null controls.
  AppendWindowJournal(event, {{"hwnd", HandleText(hwnd_)},
                              {"class", WideToUtf8(window_class_)},
                              {"control", WideToUtf8(t.control->GetName())},
                              {"timer_id", t.local_id},
                              {"elapse", t.elapse}});
}

bool CPaintManagerUI::SetTimer(CControlUI* control, UINT timer_id, UINT elapse) {
  if (control == nullptr || hwnd_ == nullptr) return false;
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [&](const TimerInfo& t) { return t.control == control && t.local_id == timer_id; });
  // Setting the same control and id again reuses its window id, so the platform restarts that
  // timer instead of adding one; new ids start at 0x1001.
  UINT_PTR win_id = it != timers_.end() ? it->win_id : ++next_timer_id_;
  // On failure the list is unchanged, so an earlier entry for this timer stays.
  if (platform::SetTimer(hwnd_, win_id, elapse, nullptr) == 0) return false;
  TimerInfo info{control, timer_id, win_id, elapse};
  if (it != timers_.end()) {
    *it = info;
  } else {
    timers_.push_back(info);
  }
  JournalTimer("timer_set", info);
  return true;
}

bool CPaintManagerUI::KillTimer(CControlUI* control, UINT timer_id) {
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [&](const TimerInfo& t) { return t.control == control && t.local_id == timer_id; });
  if (it == timers_.end()) return false;
  TimerInfo info = *it;
  timers_.erase(it);
  platform::KillTimer(hwnd_, info.win_id);
  JournalTimer("timer_killed", info);
  return true;
}

void CPaintManagerUI::KillTimer(CControlUI* control) {
  // Ids are collected first because each KillTimer call erases from timers_, which would break
  // iteration over it.
  std::vector<UINT> ids;
  for (const auto& t : timers_) {
    if (t.control == control) ids.push_back(t.local_id);
  }
  for (UINT id : ids) KillTimer(control, id);
}

void CPaintManagerUI::RemoveAllTimers() {
  for (const auto& t : timers_) {
    if (hwnd_ != nullptr) platform::KillTimer(hwnd_, t.win_id);
  }
  timers_.clear();
}

void CPaintManagerUI::ReapObjects(CControlUI* control) {
  KillTimer(control);
  // A grouped option leaves its group, so the group holds no pointer to a control that is going
  // away.
  if (auto* option = static_cast<COptionUI*>(control->GetInterface(L"Option"))) {
    if (!option->GetGroup().empty()) RemoveOptionGroup(option->GetGroup(), option);
  }
}

void CPaintManagerUI::JournalControl(CControlUI* control, const char* property, nlohmann::json value) {
  // Nothing is journaled before AttachDialog, so changes made while the tree is built produce no
  // lines.
  if (!attached_ || hwnd_ == nullptr) return;
  AppendWindowJournal("control_changed", {{"hwnd", HandleText(hwnd_)},
                                          {"class", WideToUtf8(window_class_)},
                                          {"control", WideToUtf8(control->GetName())},
                                          {"property", property},
                                          {"value", std::move(value)}});
}

nlohmann::json DescribeControl(CControlUI* c) {
  std::wstring kind = c->GetClass();
  // Drops a trailing "UI": "ButtonUI" becomes "Button", while a class named just "UI" keeps its
  // name.
  if (kind.size() > 2 && kind.compare(kind.size() - 2, 2, L"UI") == 0) kind.resize(kind.size() - 2);
  nlohmann::json d = {{"name", WideToUtf8(c->GetName())},
                      {"kind", WideToUtf8(kind)},
                      {"visible", c->IsVisible()},
                      {"enabled", c->IsEnabled()}};
  // Optional fields appear only when set: non-empty strings and positive fixed sizes; the selected
  // image only while selected.
  if (!c->GetText().empty()) d["text"] = WideToUtf8(c->GetText());
  if (!c->GetBkImage().empty()) d["bkimage"] = WideToUtf8(ImageFile(c->GetBkImage()));
  if (c->GetFixedWidth() > 0) d["width"] = c->GetFixedWidth();
  if (c->GetFixedHeight() > 0) d["height"] = c->GetFixedHeight();
  if (auto* button = static_cast<CButtonUI*>(c->GetInterface(L"Button"))) {
    if (!button->GetNormalImage().empty()) d["normalimage"] = WideToUtf8(ImageFile(button->GetNormalImage()));
  }
  if (auto* option = static_cast<COptionUI*>(c->GetInterface(L"Option"))) {
    d["selected"] = option->IsSelected();
    if (option->IsSelected() && !option->GetSelectedImage().empty()) {
      d["selectedimage"] = WideToUtf8(ImageFile(option->GetSelectedImage()));
    }
  }
  if (auto* progress = static_cast<CProgressUI*>(c->GetInterface(L"Progress"))) {
    d["value"] = progress->GetValue();
    d["min"] = progress->GetMinValue();
    d["max"] = progress->GetMaxValue();
  }
  if (auto* edit = static_cast<CEditUI*>(c->GetInterface(L"Edit"))) d["readonly"] = edit->IsReadOnly();
  return d;
}

void CPaintManagerUI::HandleDrive(const std::string& payload) {
  // With exceptions off, malformed JSON gives a discarded value; is_object is then false, action
  // is empty, and it is journaled as an unknown action.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  std::string action = j.is_object() ? j.value("action", "") : "";
  std::string name = j.is_object() ? j.value("control", "") : "";
  auto ignored = [&](const char* reason) {
    AppendWindowJournal("drive_ignored", {{"hwnd", HandleText(hwnd_)},
                                          {"class", WideToUtf8(window_class_)},
                                          {"action", action},
                                          {"control", name},
                                          {"reason", reason}});
  };
  // Snapshots skip the enabled and visibility checks below, so even a disabled window answers; the
  // token is echoed in the journal line.
  if (action == "snapshot") {
    // What the window shows, whatever its state: every control of the tree.
    nlohmann::json controls = nlohmann::json::array();
    if (root_) root_->ForEach([&](CControlUI* c) { controls.push_back(DescribeControl(c)); });
    RECT rc;
    nlohmann::json fields = {{"hwnd", HandleText(hwnd_)},
                             {"class", WideToUtf8(window_class_)},
                             {"token", j.value("token", "")},
                             {"title", WideToUtf8(GetWindowTextW(hwnd_))},
                             {"visible", IsWindowVisible(hwnd_) != FALSE},
                             {"enabled", IsWindowEnabled(hwnd_) != FALSE},
                             {"icons", icons_},
                             {"controls", std::move(controls)}};
    if (GetWindowRect(hwnd_, &rc)) fields["rect"] = RectText(rc);
    AppendWindowJournal("snapshot", std::move(fields));
    return;
  }
  // Checks run in this order and only the first failing one is journaled.
  if (action != "click" && action != "text") return ignored("unknown action");
  if (!IsWindowEnabled(hwnd_)) return ignored("window disabled");
  CControlUI* control = FindControl(Utf8ToWide(name));
  if (control == nullptr) return ignored("no such control");
  if (!control->IsVisible()) return ignored("control hidden");
  if (!control->IsEnabled()) return ignored("control disabled");
  if (action == "click") {
    // A click that Activate refuses is journaled; a successful click journals nothing here.
    if (!control->Activate()) ignored("control cannot be clicked");
    return;
  }
  auto* edit = static_cast<CEditUI*>(control->GetInterface(L"Edit"));
  if (edit == nullptr) return ignored("control is no edit");
  if (!edit->InputText(Utf8ToWide(j.value("text", "")))) ignored("edit is read-only");
}

bool CPaintManagerUI::MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result) {
  if (msg == WM_TIMER) {
    // A WM_TIMER whose id is not a control timer falls through to the filters.
    auto it = std::find_if(timers_.begin(), timers_.end(), [&](const TimerInfo& t) { return t.win_id == wparam; });
    if (it != timers_.end()) {
      SendNotify(it->control, DUI_MSGTYPE_TIMER, it->local_id, 0);
      result = 0;
      return true;
    }
  }
  if (msg == WM_KIT_DRIVE) {
    auto data = CurrentMessageData();
    // A drive message without data is handled as an empty payload, which journals an unknown
    // action.
    HandleDrive(data ? *data : std::string());
    result = 0;
    return true;
  }
  // Filters are asked on a copy, so one may remove itself while handling; the first to set handled
  // ends the loop and supplies the result.
  auto filters = filters_;
  for (IMessageFilterUI* f : filters) {
    bool handled = false;
    LRESULT r = f->MessageHandler(msg, wparam, lparam, handled);
    if (handled) {
      result = r;
      return true;
    }
  }
  return false;
}

}  // namespace platform::kit
