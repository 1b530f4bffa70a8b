// vwin: the window table and the windows of the machine that VELTRIS_MACHINE
// names, for people and tests.
//
//   vwin list                               the window table, topmost first
//   vwin click CLASS CONTROL [--stamp]      click a control of the window;
//                                           --stamp prints "posted TICK", the
//                                           machine's millisecond tick (as the
//                                           window journal's "tick") taken
//                                           as the click is posted
//   vwin type CLASS CONTROL TEXT            type text into an edit
//   vwin close CLASS                        post WM_CLOSE to the window
//   vwin post HANDLE MESSAGE [WPARAM LPARAM]  post a message (numbers, or
//                                           WM_CLOSE, WM_USER+N, WM_APP+N)
//   vwin wait CLASS [SECONDS]               wait until such a window exists
//   vwin host CLASS [TITLE]                 keep a bare window until it is
//                                           closed; prints its handle and
//                                           journals the messages it gets
//   vwin show CLASS [CONTROL] [--json]      what the window shows now: its
//                                           title and every control (kind,
//                                           shown or hidden, enabled, text,
//                                           images, selection, progress)
//   vwin answer CLASS CONTROL|RESULT [SECONDS]
//                                           wait for a (message box) window,
//                                           then click CONTROL or close it
//                                           with the number RESULT
//   vwin pick FOLDER|--cancel [SECONDS]     wait for the folder picker's
//                                           window and choose FOLDER (a
//                                           Windows path) or cancel it
//
// Exit codes: 0 done, 1 no such window (or the wait ran out), 2 bad arguments.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kit/kit_driver.h"
#include "platform/clock.h"
#include "platform/folder_picker.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "platform/window_journal.h"
#include "platform/window_system.h"

namespace {

// Prints the whole grammar to stderr and returns 2, the bad-arguments exit code, so main and the
// subcommands can return its result directly on any malformed command.
int Usage() {
  std::fprintf(stderr,
               "usage: vwin list | click CLASS CONTROL [--stamp] | type CLASS CONTROL TEXT | close CLASS |\n"
               "            post HANDLE MESSAGE [WPARAM LPARAM] | wait CLASS [SECONDS] | host CLASS [TITLE] |\n"
               "            show CLASS [CONTROL] [--json] | answer CLASS CONTROL|RESULT [SECONDS] |\n"
               "            pick FOLDER|--cancel [SECONDS]\n");
  return 2;
}

// Base 0 lets stoull take "0x1F" as hex, a leading 0 as octal and anything else as decimal; a
// trailing remainder ("12ab" stops after 2 characters) and anything stoull throws on, such as an
// empty or out-of-range string, give nullopt instead of a number.
std::optional<unsigned long long> ParseNumber(const std::string& text) {
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(text, &used, 0);
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Exact names win first, then the WM_USER and WM_APP forms, then a plain number; "WM_USER" alone
// is the base itself and "WM_APP+3" is WM_APP plus 3, while "WM_USERX" is rejected because the
// text after the prefix must start with '+'.
std::optional<UINT> ParseMessage(const std::string& text) {
  auto with_offset = [&](const std::string& prefix, UINT base) -> std::optional<UINT> {
    // rfind with position 0 only matches the prefix at the very start of the text.
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    std::string rest = text.substr(prefix.size());
    if (rest.empty()) return base;
    if (rest[0] != '+') return std::nullopt;
    auto n = ParseNumber(rest.substr(1));
    if (!n) return std::nullopt;
    return static_cast<UINT>(base + *n);
  };
  if (text == "WM_CLOSE") return WM_CLOSE;
  if (text == "WM_NULL") return WM_NULL;
  if (auto v = with_offset("WM_USER", WM_USER)) return v;
  if (auto v = with_offset("WM_APP", WM_APP)) return v;
  if (auto n = ParseNumber(text)) return static_cast<UINT>(*n);
  return std::nullopt;
}

// Looks the window up by class alone (no title), so with several windows of one class FindWindowW
// chooses; a miss is reported here and callers turn the null handle into exit code 1.
HWND Find(const std::string& cls) {
  HWND hwnd = platform::FindWindowW(platform::Utf8ToWide(cls).c_str(), nullptr);
  if (hwnd == nullptr) std::fprintf(stderr, "vwin: no window of class %s\n", cls.c_str());
  return hwnd;
}

// One row per ListWindows entry in its order; "vis" shows "min" for a visible minimized window,
// and the rect is written as left,top widthxheight, so a rect 10,20,410,320 prints "10,20
// 400x300".
int List() {
  std::printf("%-10s %-8s %-8s %-3s %-3s %-3s %-20s %-30s %s\n", "handle", "pid", "tid", "vis", "fg", "ena",
              "rect", "class", "title");
  for (const auto& w : platform::ListWindows()) {
    std::string rect = fmt::format("{},{} {}x{}", w.rect.left, w.rect.top, w.rect.right - w.rect.left,
                                   w.rect.bottom - w.rect.top);
    std::printf("%-10s %-8u %-8u %-3s %-3s %-3s %-20s %-30s %s\n", platform::HandleText(w.hwnd).c_str(),
                w.process_id, w.thread_id, w.visible ? (w.minimized ? "min" : "yes") : "no",
                w.foreground ? "yes" : "no", w.enabled ? "yes" : "no", rect.c_str(),
                platform::WideToUtf8(w.class_name).c_str(), platform::WideToUtf8(w.title).c_str());
  }
  return 0;
}

// Creates a visible 400x300 popup with the default window procedure, then pumps this thread's
// messages, journaling each one before it is dispatched so that even the WM_CLOSE that destroys
// the window is recorded; it returns 0 whenever the loop ends.
int Host(const std::string& cls, const std::string& title) {
  HWND hwnd = platform::CreateWindowExW(0, platform::Utf8ToWide(cls).c_str(), platform::Utf8ToWide(title).c_str(),
                                        WS_POPUP | WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, 400, 300, nullptr,
                                        platform::DefWindowProcW);
  if (hwnd == nullptr) {
    std::fprintf(stderr, "vwin: cannot create the window (error %u)\n", platform::GetLastError());
    return 1;
  }
  // The handle is printed and flushed before the loop blocks, so a caller reading a pipe can use
  // it while this process keeps running.
  std::printf("%s\n", platform::HandleText(hwnd).c_str());
  std::fflush(stdout);
  MSG msg;
  // IsWindow is checked before each wait: once a dispatched WM_CLOSE has destroyed the window the
  // loop ends at the next turn, while a WM_QUIT ends it through GetMessageW returning false.
  while (platform::IsWindow(hwnd) && platform::GetMessageW(&msg, nullptr, 0, 0)) {
    platform::AppendWindowJournal("message_received",
                                  {{"hwnd", platform::HandleText(msg.hwnd)},
                                   {"class", cls},
                                   {"message", msg.message},
                                   {"wparam", static_cast<unsigned long long>(msg.wParam)},
                                   {"lparam", static_cast<long long>(msg.lParam)}});
    platform::DispatchMessageW(&msg);
  }
  return 0;
}

// An absent argument gives the fallback; a present one must be wholly a non-negative number, so
// "2.5" gives 2.5 while "2s" or "-1" give nullopt, which the callers turn into Usage.
std::optional<double> ParseSeconds(int argc, char** argv, int at, double fallback) {
  if (argc <= at) return fallback;
  try {
    size_t used = 0;
    double v = std::stod(argv[at], &used);
    if (used != std::string(argv[at]).size() || v < 0) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Fractions of a millisecond are cut off: 0.0015 s becomes 1 ms.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// One control as a line: name, kind, state, then what it shows.
std::string ControlLine(const nlohmann::json& c) {
  // A missing or empty name prints as "-"; a control without "enabled" counts as enabled but one
  // without "visible" counts as hidden, and the optional parts after the padded columns are
  // appended only when their keys are present.
  std::string line = fmt::format("{:<28} {:<16} {:<6} {:<8}", c.value("name", "").empty() ? "-" : c.value("name", ""),
                                 c.value("kind", ""), c.value("visible", false) ? "shown" : "hidden",
                                 c.value("enabled", true) ? "enabled" : "disabled");
  if (c.contains("text")) line += fmt::format(" text=\"{}\"", c["text"].get<std::string>());
  for (const char* key : {"bkimage", "normalimage", "selectedimage"}) {
    if (c.contains(key)) line += fmt::format(" {}={}", key, c[key].get<std::string>());
  }
  if (c.contains("selected")) line += fmt::format(" selected={}", c["selected"].get<bool>());
  // Prints the current value with its range, for example "value=50 (0..100)".
  if (c.contains("value")) {
    line += fmt::format(" value={} ({}..{})", c["value"].get<int>(), c["min"].get<int>(), c["max"].get<int>());
  }
  // Either dimension alone is enough; the other then prints 0, so only a width of 120 gives
  // "size=120x0".
  if (c.contains("width") || c.contains("height")) {
    line += fmt::format(" size={}x{}", c.value("width", 0), c.value("height", 0));
  }
  return line;
}

// Asks the window for a snapshot, waiting up to 10 s, and keeps the controls whose name matches
// exactly, or all of them when no control is named; a named control that matches nothing is exit
// code 1.
int Show(const std::string& cls, const std::string& control, bool as_json) {
  HWND hwnd = Find(cls);
  if (hwnd == nullptr) return 1;
  auto snapshot = platform::kit::RequestSnapshot(hwnd, std::chrono::seconds(10));
  if (!snapshot) {
    std::fprintf(stderr, "vwin: the window of class %s did not answer\n", cls.c_str());
    return 1;
  }
  nlohmann::json controls = nlohmann::json::array();
  for (const auto& c : (*snapshot)["controls"]) {
    if (control.empty() || c.value("name", "") == control) controls.push_back(c);
  }
  if (!control.empty() && controls.empty()) {
    std::fprintf(stderr, "vwin: no control %s in the window of class %s\n", control.c_str(), cls.c_str());
    return 1;
  }
  if (as_json) {
    // The JSON output is the snapshot with its controls filtered and the event, pid, tick and
    // token keys removed.
    nlohmann::json out = *snapshot;
    out["controls"] = controls;
    for (const char* key : {"event", "pid", "tick", "token"}) out.erase(key);
    std::printf("%s\n", out.dump(2).c_str());
    return 0;
  }
  // The window's own line and its icons are printed only when no single control was asked for.
  if (control.empty()) {
    std::printf("%s %s \"%s\" %s %s %s\n", snapshot->value("hwnd", "").c_str(), cls.c_str(),
                snapshot->value("title", "").c_str(), snapshot->value("visible", false) ? "shown" : "hidden",
                snapshot->value("enabled", false) ? "enabled" : "disabled", snapshot->value("rect", "").c_str());
  }
  if (control.empty() && snapshot->contains("icons")) {
    for (const auto& [which, icon] : (*snapshot)["icons"].items()) {
      std::printf("icon %s: %s\n", which.c_str(), icon.is_string() ? icon.get<std::string>().c_str() : icon.dump().c_str());
    }
  }
  for (const auto& c : controls) std::printf("%s\n", ControlLine(c).c_str());
  return 0;
}

// Waits for the window, then either closes it with a numeric result or clicks a control: whatever
// ParseNumber accepts, such as "6" or "0x6", is posted as WM_CLOSE with that wParam, so a control
// whose name reads as a number cannot be clicked this way.
int Answer(const std::string& cls, const std::string& what, double seconds) {
  HWND hwnd = platform::kit::WaitForWindow(platform::Utf8ToWide(cls), Millis(seconds));
  if (hwnd == nullptr) {
    std::fprintf(stderr, "vwin: no window of class %s appeared\n", cls.c_str());
    return 1;
  }
  if (auto result = ParseNumber(what)) {
    return platform::PostMessageW(hwnd, WM_CLOSE, static_cast<WPARAM>(*result), 0) ? 0 : 1;
  }
  return platform::kit::PostClick(hwnd, platform::Utf8ToWide(what)) ? 0 : 1;
}

// The literal "--cancel" leaves the answer empty, which asks AnswerFolderPicker to cancel; any
// other text is passed on as the folder path.
int Pick(const std::string& folder, double seconds) {
  HWND picker = platform::kit::WaitForWindow(platform::kFolderPickerClass, Millis(seconds));
  if (picker == nullptr) {
    std::fprintf(stderr, "vwin: no folder picker appeared\n");
    return 1;
  }
  std::optional<std::wstring> answer;
  if (folder != "--cancel") answer = platform::Utf8ToWide(folder);
  return platform::AnswerFolderPicker(picker, answer) ? 0 : 1;
}

}  // namespace

// Each command is matched on its name and its exact argument count together; any other combination
// falls through to Usage and exit code 2.
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "list" && argc == 2) return List();
  // "--stamp" is accepted only as the fifth argument, after CLASS and CONTROL.
  if (cmd == "click" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "--stamp"))) {
    HWND hwnd = Find(argv[2]);
    if (hwnd == nullptr) return 1;
    // Taken right before the post, after this program's start and the
    // window's lookup: what follows it is the click's own way to the window.
    const ULONGLONG posted = platform::GetTickCount64();
    if (!platform::kit::PostClick(hwnd, platform::Utf8ToWide(argv[3]))) return 1;
    // The tick is printed only after the post succeeded, so a failed click prints no stamp.
    if (argc == 5) std::printf("posted %llu\n", static_cast<unsigned long long>(posted));
    return 0;
  }
  if (cmd == "type" && argc == 5) {
    HWND hwnd = Find(argv[2]);
    if (hwnd == nullptr) return 1;
    return platform::kit::PostTextInput(hwnd, platform::Utf8ToWide(argv[3]), platform::Utf8ToWide(argv[4])) ? 0 : 1;
  }
  if (cmd == "close" && argc == 3) {
    HWND hwnd = Find(argv[2]);
    if (hwnd == nullptr) return 1;
    return platform::PostMessageW(hwnd, WM_CLOSE, 0, 0) ? 0 : 1;
  }
  // WPARAM and LPARAM come both or not at all; the handle and WPARAM are unsigned numbers, while
  // LPARAM goes through stoll, so a negative value such as -1 is accepted.
  if (cmd == "post" && (argc == 4 || argc == 6)) {
    auto handle = ParseNumber(argv[2]);
    auto message = ParseMessage(argv[3]);
    std::optional<unsigned long long> wparam = 0ULL;
    long long lparam = 0;
    bool lparam_ok = true;
    if (argc == 6) {
      wparam = ParseNumber(argv[4]);
      try {
        size_t used = 0;
        lparam = std::stoll(argv[5], &used, 0);
        lparam_ok = used == std::string(argv[5]).size();
      } catch (const std::exception&) {
        lparam_ok = false;
      }
    }
    // Any unparsable part is a usage error (2), not a failed post (1).
    if (!handle || !message || !wparam || !lparam_ok) return Usage();
    HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(*handle));
    if (!platform::PostMessageW(hwnd, *message, static_cast<WPARAM>(*wparam), static_cast<LPARAM>(lparam))) {
      std::fprintf(stderr, "vwin: post failed (error %u)\n", platform::GetLastError());
      return 1;
    }
    return 0;
  }
  // Unlike answer and pick, the seconds here use plain stod, which reads a leading number and
  // ignores what follows, so "3s" waits 3 seconds.
  if (cmd == "wait" && (argc == 3 || argc == 4)) {
    double seconds = 10.0;
    if (argc == 4) {
      try {
        seconds = std::stod(argv[3]);
      } catch (const std::exception&) {
        return Usage();
      }
    }
    HWND hwnd = platform::kit::WaitForWindow(platform::Utf8ToWide(argv[2]),
                                             std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    if (hwnd == nullptr) {
      std::fprintf(stderr, "vwin: no window of class %s appeared\n", argv[2]);
      return 1;
    }
    std::printf("%s\n", platform::HandleText(hwnd).c_str());
    return 0;
  }
  // Without a TITLE the hosted window gets an empty title.
  if (cmd == "host" && (argc == 3 || argc == 4)) return Host(argv[2], argc == 4 ? argv[3] : "");
  // "--json" may stand anywhere among the one to three arguments; the rest must be a class and at
  // most one control, so "show Main --json Ok" shows control Ok of class Main as JSON, and three
  // names are rejected.
  if (cmd == "show" && argc >= 3 && argc <= 5) {
    std::vector<std::string> rest(argv + 2, argv + argc);
    bool as_json = false;
    std::vector<std::string> names;
    for (const auto& r : rest) {
      if (r == "--json") {
        as_json = true;
      } else {
        names.push_back(r);
      }
    }
    if (names.empty() || names.size() > 2) return Usage();
    return Show(names[0], names.size() == 2 ? names[1] : "", as_json);
  }
  // The timeout is the optional fifth argument and defaults to 10 seconds.
  if (cmd == "answer" && (argc == 4 || argc == 5)) {
    auto seconds = ParseSeconds(argc, argv, 4, 10.0);
    if (!seconds) return Usage();
    return Answer(argv[2], argv[3], *seconds);
  }
  // The timeout is the optional fourth argument and defaults to 10 seconds.
  if (cmd == "pick" && (argc == 3 || argc == 4)) {
    auto seconds = ParseSeconds(argc, argv, 3, 10.0);
    if (!seconds) return Usage();
    return Pick(argv[2], *seconds);
  }
  return Usage();
}
