/*
 * Tests the window kit. Layouts load from a ZIP skin built in memory into windows derived from
 * WindowImplBase, and the windows are driven by posted clicks and by the vwin tool. Results are
 * checked through control getters and the events the window journal records. SetUp hands the skin
 * archive to CPaintManagerUI before each test, and TestWindow lets each test plug in notify and
 * custom-message handlers and records every notification it receives. The tests also cover nested
 * modal loops, control timers, skin failures, the folder picker, snapshots requested from another
 * thread and icons loaded from files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kit/dialog_builder.h"
#include "kit/kit_driver.h"
#include "kit/window_impl_base.h"
#include "platform/clock.h"
#include "platform/folder_picker.h"
#include "platform/images.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "platform/window_journal.h"
#include "tests/support/host_files.h"
#include "tests/support/temp_machine.h"
#include "tests/support/window_test_util.h"

namespace {

using namespace platform::kit;
namespace fs = std::filesystem;
using windowtest::Events;

// This layout covers many attribute kinds: fonts, colours, padding, a hidden card, a float
// control, an option group, a disabled button, and an element of unknown type that the loader
// skips.
constexpr const char* kMainXml = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="664,480" caption="0,0,0,48" roundcorner="4,4" showshadow="true">
  <Font id="0" name="微软雅黑" size="16" default="true"/>
  <Font id="1" name="微软雅黑" size="14"/>
  <VerticalLayout name="main_card" bkimage="img/bkg_main.png">
    <HorizontalLayout name="title_bar" height="32">
      <Label bkimage="img/logo.png" width="88" height="16"/>
      <Label name="title_label" text="标题" textcolor="#ff262626" font="0" padding="32,2,0,0"/>
      <Button name="close_btn" width="16" height="16" padding="16,16,16,0" normalimage="img/close.png" hotimage="file='img/close_hover.png' corner='1,1,1,1'"/>
    </HorizontalLayout>
    <Button name="install_btn" text="立即安装" textcolor="#ffA9A9A9" enabled="false" width="148" height="42"/>
    <Option name="authorize_option" width="16" height="16" normalimage="img/normal_opt.png" selectedimage="img/select_opt.png"/>
    <HorizontalLayout name="choices">
      <Option name="first_choice" group="choice" selected="true"/>
      <Option name="second_choice" group="choice"/>
    </HorizontalLayout>
    <VerticalLayout name="hidden_card" visible="false">
      <Button name="inner_btn" text="inner"/>
    </VerticalLayout>
    <Edit name="path_edit" text="C:\Program Files\App" textpadding="64,0,90,4"/>
    <Edit name="locked_edit" enabled="false"/>
    <Label name="disk_label" float="true" pos="48,6,88,28" text="SSD"/>
    <Progress name="bar" min="0" max="100" value="0" foreimage="img/light.png"/>
    <Unknown name="skipped"/>
  </VerticalLayout>
</Window>)";

// A small layout with two buttons, used as the modal box, the picker owner and the icon window.
constexpr const char* kBoxXml = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="464,220">
  <VerticalLayout>
    <Label name="title_label"/>
    <Button name="confirm_btn" text="确认"/>
    <Button name="cancel_btn" text="取消"/>
  </VerticalLayout>
</Window>)";

// The skin mixes valid layouts with an unclosed one, one with the wrong root and one without
// controls, for the failure test. IMG/Light.PNG is found under img/light.png because lookups
// ignore case.
std::string TestSkin() {
  return windowtest::MakeZip({
      {"layouts/Main.xml", kMainXml},
      {"box.xml", kBoxXml},
      {"broken.xml", "<Window size=\"1,1\"><VerticalLayout>"},
      {"not_window.xml", "<Dialog><Label/></Dialog>"},
      {"empty_window.xml", "<Window size=\"1,1\"><Font id=\"0\"/></Window>"},
      {"img/bkg_main.png", windowtest::MakePng(664, 480)},
      {"img/logo.png", windowtest::MakePng(88, 16)},
      {"img/close.png", windowtest::MakePng(16, 16)},
      {"img/close_hover.png", windowtest::MakePng(16, 16)},
      {"img/normal_opt.png", windowtest::MakePng(16, 16)},
      {"img/select_opt.png", windowtest::MakePng(16, 16)},
      {"IMG/Light.PNG", windowtest::MakePng(600, 6)},
  });
}

// A window of the kit whose handlers the test fills in.
class TestWindow : public WindowImplBase {
 public:
  TestWindow(std::wstring cls, std::wstring skin) : cls_(std::move(cls)), skin_(std::move(skin)) {}

  // Called from Notify before the base class handles the message.
  std::function<void(TestWindow&, TNotifyUI&)> on_notify;
  // Returning true marks a custom message as handled.
  std::function<bool(UINT, WPARAM, LPARAM)> on_custom;
  // While true, OnClose refuses close requests, so the window stays open.
  bool keep_open = false;
  bool init_called = false;
  std::vector<std::pair<std::wstring, std::wstring>> notes;  // (type, sender)

  // Closes the window with 999 if a test forgets to end it.
  void ArmWatchdog() { platform::SetTimer(m_hWnd, kWatchdog, 2000000, nullptr); }

  // The window is created at 0×0, and the layout's Window size then applies (664×480 for the main
  // layout).
  HWND CreateTop(DWORD style = WS_POPUP) { return Create(nullptr, L"test", style, 0, 0, 0, 0, 0); }

 protected:
  const wchar_t* GetWindowClassName() const override { return cls_.c_str(); }
  std::wstring GetSkinFile() override { return skin_; }
  void InitWindow() override { init_called = true; }
  void Notify(TNotifyUI& msg) override {
    // Every notification is recorded before the test's handler and the base class see it; the
    // sender name is empty when pSender is null.
    notes.emplace_back(msg.sType, msg.pSender ? msg.pSender->GetName() : L"");
    if (on_notify) on_notify(*this, msg);
    WindowImplBase::Notify(msg);
  }
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override {
    // The watchdog timer is caught here, so it never reaches on_custom.
    if (msg == WM_TIMER && wparam == kWatchdog) {
      Close(999);
      handled = TRUE;
      return 0;
    }
    if (on_custom && on_custom(msg, wparam, lparam)) handled = TRUE;
    return 0;
  }
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL& handled) override {
    // When the close is not marked handled it goes ahead; when it is marked handled it is refused,
    // which the close-handler test relies on.
    handled = keep_open ? TRUE : FALSE;
    return 0;
  }

 private:
  static constexpr UINT_PTR kWatchdog = 0x7777;
  std::wstring cls_;
  std::wstring skin_;
};

class WindowKitTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    skin_ = TestSkin();
    // skin_ is a member so that the buffer handed over stays alive while windows load from it.
    CPaintManagerUI::SetResourceType(UILIB_ZIPRESOURCE);
    ASSERT_TRUE(CPaintManagerUI::SetResourceZip(skin_.data(), static_cast<unsigned>(skin_.size())));
    // With exit-on-failure off, a broken skin only fails the window's creation instead of ending
    // the test process; the death test turns it back on.
    CPaintManagerUI::SetExitOnSkinFailure(false);
  }
  std::string skin_;
};

// The cast is unchecked, so T must match the control's type in the layout. An unknown name gives
// nullptr.
template <typename T>
T* Find(TestWindow& w, const wchar_t* name) {
  return static_cast<T*>(w.GetPaintManager().FindControl(name));
}

// Keeps the journal's control_changed events for one control, in journal order.
std::vector<nlohmann::json> ControlChanges(const std::string& control) {
  std::vector<nlohmann::json> out;
  for (auto& e : Events("control_changed")) {
    if (e["control"] == control) out.push_back(e);
  }
  return out;
}

TEST_F(WindowKitTest, LayoutLoadsWithItsAttributesAndControlsAreFoundByName) {
  TestWindow w(L"kit_main", L"LAYOUTS\\main.xml");  // skin names ignore case
  ASSERT_NE(w.CreateTop(), nullptr);
  EXPECT_TRUE(w.init_called);
  RECT rc;
  ASSERT_TRUE(platform::GetWindowRect(w, &rc));
  // The window takes the layout's size of 664,480 even though CreateTop passes 0×0.
  EXPECT_EQ(rc.right - rc.left, 664);
  EXPECT_EQ(rc.bottom - rc.top, 480);
  auto& pm = w.GetPaintManager();
  EXPECT_EQ(pm.GetWindowAttribute(L"roundcorner"), L"4,4");
  ASSERT_NE(pm.GetFont(1), nullptr);
  EXPECT_EQ(pm.GetFont(1)->size, 14);
  // Font 0 has default="true", so the default font's size is 16.
  EXPECT_EQ(pm.GetDefaultFontInfo()->size, 16);

  auto* title = Find<CLabelUI>(w, L"title_label");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->GetText(), L"标题");
  // #ff262626 is read as ARGB, giving 0xFF262626.
  EXPECT_EQ(title->GetTextColor(), 0xFF262626u);
  EXPECT_EQ(title->GetFont(), 0);
  EXPECT_EQ(title->GetPadding().left, 32);
  auto* install = Find<CButtonUI>(w, L"install_btn");
  EXPECT_FALSE(install->IsEnabled());
  EXPECT_EQ(install->GetFixedWidth(), 148);
  EXPECT_EQ(Find<CButtonUI>(w, L"close_btn")->GetHotImage(), L"file='img/close_hover.png' corner='1,1,1,1'");
  EXPECT_FALSE(Find<COptionUI>(w, L"authorize_option")->IsSelected());
  EXPECT_TRUE(Find<COptionUI>(w, L"first_choice")->IsSelected());
  EXPECT_EQ(Find<COptionUI>(w, L"second_choice")->GetGroup(), L"choice");
  EXPECT_FALSE(Find<CControlUI>(w, L"inner_btn")->IsVisible());  // inside a hidden card
  EXPECT_TRUE(Find<CControlUI>(w, L"inner_btn")->IsOwnVisible());
  EXPECT_EQ(Find<CEditUI>(w, L"path_edit")->GetText(), L"C:\\Program Files\\App");
  EXPECT_EQ(Find<CEditUI>(w, L"path_edit")->GetTextPadding().right, 90);
  auto* disk = Find<CLabelUI>(w, L"disk_label");
  EXPECT_TRUE(disk->IsFloat());
  EXPECT_EQ(disk->GetPos().left, 48);
  auto* bar = Find<CProgressUI>(w, L"bar");
  EXPECT_EQ(bar->GetMaxValue(), 100);
  EXPECT_EQ(bar->GetForeImage(), L"img/light.png");
  // The unknown element is skipped, so its name is never registered.
  EXPECT_EQ(Find<CControlUI>(w, L"skipped"), nullptr);
  EXPECT_EQ(Find<CControlUI>(w, L"no_such"), nullptr);
  // GetInterface answers only for the classes a control belongs to, and a button is not an option.
  EXPECT_NE(install->GetInterface(L"Button"), nullptr);
  EXPECT_EQ(install->GetInterface(L"Option"), nullptr);

  auto loaded = Events("skin_loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded[0]["missing_images"].empty());
  // Building the tree writes no control changes.
  EXPECT_TRUE(Events("control_changed").empty());
  EXPECT_TRUE(platform::DestroyWindow(w));
}

TEST_F(WindowKitTest, PropertyChangesAreJournalledOncePerChange) {
  TestWindow w(L"kit_main", L"layouts/main.xml");
  ASSERT_NE(w.CreateTop(), nullptr);
  auto* title = Find<CLabelUI>(w, L"title_label");
  // Setting the same text a second time is no change, so title_label gets only two lines: the text
  // and the colour.
  title->SetText(L"新的标题");
  title->SetText(L"新的标题");  // no change, no line
  title->SetTextColor(0xFFFF0055);
  Find<CButtonUI>(w, L"install_btn")->SetEnabled(true);
  Find<CControlUI>(w, L"hidden_card")->SetVisible(true);
  Find<CProgressUI>(w, L"bar")->SetValue(42);
  // An image change records whether the image exists in the skin. img/missing.png does not exist,
  // while IMG\Close.png matches img/close.png because case and slash are ignored.
  Find<CControlUI>(w, L"main_card")->SetBkImage(L"img/missing.png");
  Find<CButtonUI>(w, L"close_btn")->SetNormalImage(L"IMG\\Close.png");
  // Padding is journalled as left,top,right,bottom.
  Find<CLabelUI>(w, L"disk_label")->SetTextPadding(RECT{4, 0, 0, 3});

  auto text = ControlChanges("title_label");
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0]["property"], "text");
  EXPECT_EQ(text[0]["value"], "新的标题");
  EXPECT_EQ(text[0]["class"], "kit_main");
  EXPECT_EQ(text[1]["value"], "#FFFF0055");
  EXPECT_EQ(ControlChanges("install_btn")[0]["value"], true);
  EXPECT_EQ(ControlChanges("hidden_card")[0]["property"], "visible");
  EXPECT_TRUE(Find<CControlUI>(w, L"inner_btn")->IsVisible());
  EXPECT_EQ(ControlChanges("bar")[0]["value"], 42);
  EXPECT_EQ(ControlChanges("main_card")[0]["value"]["found"], false);
  EXPECT_EQ(ControlChanges("close_btn")[0]["value"]["found"], true);
  EXPECT_EQ(ControlChanges("disk_label")[0]["value"], "4,0,0,3");

  // Window-level changes go to the journal as well.
  w.ResizeClient(664, 596);
  w.CenterWindow();
  RECT rc;
  platform::GetWindowRect(w, &rc);
  // Centering on the machine's 1920-pixel-wide screen gives (1920 - 664) / 2 = 628.
  EXPECT_EQ(rc.left, (1920 - 664) / 2);
  EXPECT_EQ(Events("window_resized").back()["height"], 596);
  w.SetIcon(101);
  EXPECT_EQ(Events("window_icon").back()["resource"], 101);
}

TEST_F(WindowKitTest, ClickFromVwinReachesTheHandlerWhichEndsTheModalLoop) {
  TestWindow w(L"kit_main", L"layouts/main.xml");
  ASSERT_NE(w.CreateTop(), nullptr);
  w.ArmWatchdog();
  w.on_notify = [](TestWindow& self, TNotifyUI& msg) {
    if (msg.sType == DUI_MSGTYPE_CLICK && msg.pSender->GetName() == L"close_btn") self.Close(8);
  };
  // Clicks that a user could not make are ignored: disabled, hidden, missing.
  ASSERT_EQ(windowtest::RunVwin({"click", "kit_main", "install_btn"}), 0);
  ASSERT_EQ(windowtest::RunVwin({"click", "kit_main", "inner_btn"}), 0);
  ASSERT_EQ(windowtest::RunVwin({"click", "kit_main", "nothing"}), 0);
  // Typing into the enabled edit produces a textchanged note, and the disabled edit is refused
  // like the disabled button.
  ASSERT_EQ(windowtest::RunVwin({"type", "kit_main", "path_edit", "D:\\Games"}), 0);
  ASSERT_EQ(windowtest::RunVwin({"type", "kit_main", "locked_edit", "x"}), 0);
  // With --stamp vwin tells when it posted the click, on the journal's clock:
  // not before vwin was started, not after the window took the click.
  const ULONGLONG before = platform::GetTickCount64();
  std::string stamp;
  // vwin writes the tick at which it posted the click to its output, which is captured into stamp.
  ASSERT_EQ(windowtest::RunVwin({"click", "kit_main", "close_btn", "--stamp"}, &stamp), 0);
  // ShowModal runs until the handler calls Close(8), returns that code, and the window is gone
  // afterwards.
  EXPECT_EQ(w.ShowModal(), 8u);
  EXPECT_FALSE(platform::IsWindow(w.GetHWND()));
  unsigned long long posted = 0;
  char end = 0;
  // %c captures the character right after the number, so the line must end in a newline straight
  // after the tick.
  ASSERT_EQ(std::sscanf(stamp.c_str(), "posted %llu%c", &posted, &end), 2) << stamp;
  EXPECT_EQ(end, '\n');
  std::optional<unsigned long long> took;
  // The last click on close_btn gives the tick at which the window handled it.
  for (auto& e : Events("notify")) {
    if (e["type"] == "click" && e["control"] == "close_btn") took = e["tick"].get<unsigned long long>();
  }
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(before, posted);
  EXPECT_LE(posted, *took);

  std::vector<std::pair<std::wstring, std::wstring>> expected = {{L"textchanged", L"path_edit"},
                                                                 {L"click", L"close_btn"}};
  // Only the accepted actions reach Notify, so the refused clicks and the refused typing leave no
  // note.
  EXPECT_EQ(w.notes, expected);
  std::vector<std::string> reasons;
  for (auto& e : Events("drive_ignored")) reasons.push_back(e["reason"]);
  // There is one reason per refused vwin command, in the order the commands were run.
  EXPECT_EQ(reasons, (std::vector<std::string>{"control disabled", "control hidden", "no such control",
                                               "control disabled"}));
  EXPECT_EQ(Events("modal_result").back()["result"], 8);
}

TEST_F(WindowKitTest, OptionClickHandlerSeesTheSelectionBeforeTheClick) {
  TestWindow w(L"kit_main", L"layouts/main.xml");
  ASSERT_NE(w.CreateTop(), nullptr);
  w.ArmWatchdog();
  std::vector<std::string> seen;
  w.on_notify = [&](TestWindow& self, TNotifyUI& msg) {
    // The GetInterface check drops senders that are not options, so only option notifications are
    // logged.
    auto* option = static_cast<COptionUI*>(msg.pSender->GetInterface(L"Option"));
    if (option == nullptr) return;
    seen.push_back(fmt::format("{} {} {}", platform::WideToUtf8(msg.sType), platform::WideToUtf8(option->GetName()),
                               option->IsSelected()));
    if (msg.sType == DUI_MSGTYPE_SELECTCHANGED && option->GetName() == L"second_choice") self.Close(1);
  };
  // Posted clicks wait in the queue until ShowModal's loop handles them in order.
  platform::kit::PostClick(w, L"authorize_option");
  platform::kit::PostClick(w, L"authorize_option");
  platform::kit::PostClick(w, L"second_choice");
  EXPECT_EQ(w.ShowModal(), 1u);
  // Each click is notified with the state before it, followed by selectchanged with the new state.
  // Selecting second_choice first deselects first_choice, which is in the same group.
  std::vector<std::string> expected = {
      "click authorize_option false", "selectchanged authorize_option true",
      "click authorize_option true",  "selectchanged authorize_option false",
      "click second_choice false",    "selectchanged first_choice false",
      "selectchanged second_choice true",
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(WindowKitTest, NestedModalBoxInsideAHandlerReturnsItsCode) {
  testsupport::TempMachine* m = &machine_;
  // The box answers are used in order: first cancel_btn (code 2), then confirm_btn (code 1).
  m->Update([](nlohmann::json& j) { j["answers"]["message_box"]["kit_box"] = {"cancel_btn", "confirm_btn"}; });
  TestWindow outer(L"kit_main", L"layouts/main.xml");
  ASSERT_NE(outer.CreateTop(), nullptr);
  outer.ArmWatchdog();
  std::vector<UINT> box_results;
  outer.on_notify = [&](TestWindow& self, TNotifyUI& msg) {
    if (msg.sType != DUI_MSGTYPE_CLICK || msg.pSender->GetName() != L"close_btn") return;
    for (int i = 0; i < 2; ++i) {
      // Each pass creates a fresh box owned by the outer window, with its own watchdog.
      TestWindow box(L"kit_box", L"box.xml");
      box.on_notify = [](TestWindow& b, TNotifyUI& n) {
        if (n.sType != DUI_MSGTYPE_CLICK) return;
        b.Close(n.pSender->GetName() == L"confirm_btn" ? 1 : 2);
      };
      ASSERT_NE(box.Create(self, L"box", WS_POPUP | WS_VISIBLE, 0x100), nullptr);
      box.ArmWatchdog();
      box.CenterWindow();
      // The outer window is disabled while the box runs: this click is lost.
      platform::kit::PostClick(self, L"close_btn");
      box_results.push_back(box.ShowModal());
      // When the box's ShowModal returns, its owner is enabled again.
      EXPECT_TRUE(platform::IsWindowEnabled(self));
    }
    // The last answer was confirm, so the outer window ends with 41.
    self.Close(box_results.back() == 1 ? 41 : 42);
  };
  platform::kit::PostClick(outer, L"close_btn");
  EXPECT_EQ(outer.ShowModal(), 41u);
  EXPECT_EQ(box_results, (std::vector<UINT>{2, 1}));
  auto ignored = Events("drive_ignored");
  // Both clicks posted at the disabled outer window are refused, one for each box.
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0]["reason"], "window disabled");
  EXPECT_EQ(Events("modal_answered").size(), 2u);
}

TEST_F(WindowKitTest, CloseHandlerCanKeepTheWindowAndTheCustomHookSeesPostedMessages) {
  TestWindow w(L"kit_main", L"layouts/main.xml");
  ASSERT_NE(w.CreateTop(), nullptr);
  w.ArmWatchdog();
  w.keep_open = true;
  std::vector<UINT> custom;
  w.on_custom = [&](UINT msg, WPARAM wparam, LPARAM) {
    // Only messages from WM_USER up to WM_APP are claimed, and all others are left unhandled.
    if (msg < WM_USER || msg >= WM_APP) return false;
    custom.push_back(msg);
    if (msg == WM_USER + 18) {
      w.keep_open = false;
      w.Close(static_cast<UINT>(wparam));
    }
    return true;
  };
  w.Close(5);  // kept open
  w.PostMessage(WM_USER + 16);
  ASSERT_EQ(windowtest::RunVwin({"close", "kit_main"}), 0);  // kept open too
  // vwin posts WM_USER+18 with wParam 3, which turns keep_open off and closes the window with 3.
  ASSERT_EQ(windowtest::RunVwin({"post", platform::HandleText(w), "WM_USER+18", "3", "0"}), 0);
  EXPECT_EQ(w.ShowModal(), 3u);
  // WM_USER+16 was posted first, so it is seen ahead of the message vwin sends.
  EXPECT_EQ(custom, (std::vector<UINT>{WM_USER + 16, WM_USER + 18}));
}

TEST_F(WindowKitTest, ControlTimerFiresAtTheScaledIntervalAndStopsWhenKilled) {
  TestWindow w(L"kit_main", L"layouts/main.xml");
  ASSERT_NE(w.CreateTop(), nullptr);
  w.ArmWatchdog();
  auto* close = Find<CButtonUI>(w, L"close_btn");
  auto* bar = Find<CProgressUI>(w, L"bar");
  ULONGLONG start = platform::GetTickCount64();
  ULONGLONG third = 0;
  int ticks = 0;
  int after_kill = 0;
  w.on_notify = [&](TestWindow& self, TNotifyUI& msg) {
    if (msg.sType != DUI_MSGTYPE_TIMER) return;
    // Only the close button's timer 101010 counts ticks. On the third tick it is killed, and a
    // 3000 ms timer on the bar then ends the loop.
    if (msg.pSender == close && msg.wParam == 101010) {
      if (++ticks == 3) {
        third = platform::GetTickCount64();
        EXPECT_TRUE(self.GetPaintManager().KillTimer(close, 101010));
        self.GetPaintManager().SetTimer(bar, 2, 3000);
      } else if (ticks > 3) {
        ++after_kill;
      }
    } else if (msg.pSender == bar && msg.wParam == 2) {
      self.Close(1);
    }
  };
  ASSERT_TRUE(w.GetPaintManager().SetTimer(close, 101010, 500));
  EXPECT_EQ(w.ShowModal(), 1u);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(after_kill, 0);
  // Three ticks of 500 ms take at least 1500 ms, less a 5 ms tolerance.
  EXPECT_GE(third - start, 1500u - 5u);
  auto set = Events("timer_set");
  // Two timers were set: the close button's and, from the handler, the bar's.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0]["control"], "close_btn");
  EXPECT_EQ(set[0]["timer_id"], 101010);
  EXPECT_EQ(set[0]["elapse"], 500);
  auto killed = Events("timer_killed");
  ASSERT_GE(killed.size(), 1u);
  EXPECT_EQ(killed[0]["timer_id"], 101010);
  // Killing the same timer a second time reports false.
  EXPECT_FALSE(w.GetPaintManager().KillTimer(close, 101010));
}

// One failure case: stage changes the resource state before a window with this skin is created,
// and error is the last error expected afterwards.
struct SkinFailure {
  const char* name;
  std::function<void()> stage;
  std::wstring skin;
  DWORD error;
};

TEST_F(WindowKitTest, BrokenSkinsFailTheWindowsCreation) {
  std::string garbage = "this is no zip archive at all";
  std::string empty_zip = windowtest::MakeZip({});
  std::vector<SkinFailure> cases = {
      {"no skin handed over", [] { CPaintManagerUI::ClearResourceZip(); }, L"box.xml",
       ERROR_RESOURCE_DATA_NOT_FOUND},
      {"garbage instead of a ZIP",
       [&] { EXPECT_FALSE(CPaintManagerUI::SetResourceZip(garbage.data(), static_cast<unsigned>(garbage.size()))); },
       L"box.xml", ERROR_RESOURCE_DATA_NOT_FOUND},
      {"empty ZIP",
       [&] { CPaintManagerUI::SetResourceZip(empty_zip.data(), static_cast<unsigned>(empty_zip.size())); },
       L"box.xml", ERROR_FILE_NOT_FOUND},
      {"layout missing", [] {}, L"absent.xml", ERROR_FILE_NOT_FOUND},
      {"broken XML", [] {}, L"broken.xml", ERROR_BAD_FORMAT},
      {"root is no Window", [] {}, L"not_window.xml", ERROR_BAD_FORMAT},
      {"Window without controls", [] {}, L"empty_window.xml", ERROR_BAD_FORMAT},
  };
  // Each case first restores the good archive, so a case sees only the effect of its own stage.
  for (const auto& c : cases) {
    ASSERT_TRUE(CPaintManagerUI::SetResourceZip(skin_.data(), static_cast<unsigned>(skin_.size())));
    c.stage();
    TestWindow w(L"kit_failing", c.skin);
    // The last error is cleared so that the check sees only the value set by the failed creation.
    platform::SetLastError(0);
    EXPECT_EQ(w.CreateTop(), nullptr) << c.name;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.name;
    EXPECT_EQ(w.GetHWND(), nullptr) << c.name;
    EXPECT_FALSE(w.init_called) << c.name;
    EXPECT_EQ(platform::FindWindowW(L"kit_failing", nullptr), nullptr) << c.name;
    EXPECT_EQ(w.ShowModal(), 0u) << c.name;  // nothing to run
  }
  // Every failure writes exactly one skin_load_failed event.
  EXPECT_EQ(Events("skin_load_failed").size(), cases.size());
}

TEST_F(WindowKitTest, SkinFailureEndsTheProcessWithExitCodeOneByDefault) {
  // The threadsafe death-test style re-runs the test binary for the child, so the statement runs
  // in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CPaintManagerUI::SetExitOnSkinFailure(true);
        TestWindow w(L"kit_failing", L"broken.xml");
        w.CreateTop();
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(WindowKitTest, SkinArchiveLooksUpAndUnpacksEntriesWithoutRegardToCase) {
  auto zip = CPaintManagerUI::GetResourceZipHandle();
  ASSERT_NE(zip, nullptr);
  // FindItem ignores backslashes and case, and a missing entry gives -1.
  EXPECT_GE(zip->FindItem(L"img\\LIGHT.png"), 0);
  EXPECT_EQ(zip->FindItem(L"img/main_app_btn_normal.png"), -1);
  EXPECT_TRUE(zip->UnzipItem(L"Img/Logo.png", L"C:\\res\\logo.png") == false);  // folder missing
  // Writing a file into C:\res creates the folder on the machine, so the unzip can now succeed.
  machine_.WriteFile(L"C:\\res\\placeholder", "");
  EXPECT_TRUE(zip->UnzipItem(L"Img/Logo.png", L"C:\\res\\logo.png"));
  EXPECT_EQ(machine_.ReadFile(L"C:\\res\\logo.png"), *zip->Read(L"img/logo.png"));
  // Image info reads the PNG's own size, which is 88×16 as built in TestSkin.
  auto info = CPaintManagerUI::GetImageInfo(L"img/logo.png");
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.width, 88);
  EXPECT_EQ(info.height, 16);
  // An image at a Windows path of the machine (a downloaded picture).
  EXPECT_TRUE(CPaintManagerUI::GetImageInfo(L"C:\\res\\logo.png").found);
  EXPECT_FALSE(CPaintManagerUI::GetImageInfo(L"C:\\res\\none.png").found);
}

TEST_F(WindowKitTest, FolderPickerTakesItsAnswersFromTheMachine) {
  BROWSEINFOW bi;
  // 0x1 | 0x2 | 0x40 gives the 0x43 that the journal records below.
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN | BIF_NEWDIALOGSTYLE;
  EXPECT_EQ(platform::SHBrowseForFolderW(&bi), nullptr);  // nobody answers: cancelled
  // A null answer means cancel.
  machine_.Update([](nlohmann::json& j) { j["answers"]["folder_picker"] = {"D:\\Games", nullptr}; });
  PIDLIST_ABSOLUTE pidl = platform::SHBrowseForFolderW(&bi);
  ASSERT_NE(pidl, nullptr);
  wchar_t path[MAX_PATH];
  ASSERT_TRUE(platform::SHGetPathFromIDListW(pidl, path));
  EXPECT_EQ(std::wstring(path), L"D:\\Games");
  platform::ILFree(pidl);
  EXPECT_EQ(platform::SHBrowseForFolderW(&bi), nullptr);  // second answer: cancelled
  EXPECT_EQ(platform::SHBrowseForFolderW(&bi), nullptr);  // the last one repeats
  auto events = Events("folder_picker");
  // There is one event per call, four in all, including the first call made with no answers set.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1]["answer"], "D:\\Games");
  EXPECT_EQ(events[1]["flags"], 0x43);
}

// A person at the picker: "window" shows it as a window owned by the
// caller's, which stays disabled until vwin answers; messages of the
// caller's windows keep running meanwhile.
TEST_F(WindowKitTest, FolderPickerWindowWaitsForVwin) {
  machine_.Update([](nlohmann::json& j) { j["answers"]["folder_picker"] = "window"; });
  TestWindow owner(L"picker_owner", L"box.xml");
  ASSERT_NE(owner.CreateTop(WS_POPUP | WS_VISIBLE), nullptr);
  owner.ArmWatchdog();
  struct Case {
    std::vector<std::string> vwin;
    std::optional<std::wstring> expected;
  };
  // Three answers come from vwin: pick a folder, cancel, and close the picker window; the last two
  // both give null.
  for (const Case& c : {Case{{"pick", "D:\\Games\\Veltris", "30"}, L"D:\\Games\\Veltris"},
                        Case{{"pick", "--cancel", "30"}, std::nullopt}, Case{{"close", "folder_picker"}, std::nullopt}}) {
    // The answering thread waits for the picker window and checks that the owner is disabled while
    // the picker is shown, then runs vwin.
    std::thread answer([&] {
      ASSERT_NE(WaitForWindow(L"folder_picker", std::chrono::seconds(30)), nullptr);
      EXPECT_FALSE(platform::IsWindowEnabled(owner.GetHWND()));
      EXPECT_EQ(windowtest::RunVwin(c.vwin), 0);
    });
    BROWSEINFOW bi;
    bi.hwndOwner = owner.GetHWND();
    bi.lpszTitle = L"选择安装目录";
    PIDLIST_ABSOLUTE pidl = platform::SHBrowseForFolderW(&bi);
    answer.join();
    // After each answer the owner is enabled again and the picker window is gone.
    EXPECT_TRUE(platform::IsWindowEnabled(owner.GetHWND()));
    EXPECT_EQ(platform::FindWindowW(L"folder_picker", nullptr), nullptr);
    if (c.expected) {
      ASSERT_NE(pidl, nullptr);
      wchar_t path[MAX_PATH];
      ASSERT_TRUE(platform::SHGetPathFromIDListW(pidl, path));
      EXPECT_EQ(std::wstring(path), *c.expected);
      platform::ILFree(pidl);
    } else {
      EXPECT_EQ(pidl, nullptr);
    }
  }
  auto shown = Events("folder_picker_shown");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0]["title"], "选择安装目录");
  EXPECT_EQ(shown[0]["owner"], platform::HandleText(owner.GetHWND()));
  auto answered = Events("folder_picker");
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(answered[0]["answer"], "D:\\Games\\Veltris");
  EXPECT_TRUE(answered[1]["answer"].is_null());
  platform::DestroyWindow(owner.GetHWND());
}

// What a window shows, asked from outside: vwin show lists every control
// with its state as it is now, not as the layout began.
TEST_F(WindowKitTest, ASnapshotShowsTheControlsAsTheyAreNow) {
  TestWindow w(L"snap_window", L"layouts/main.xml");
  ASSERT_NE(w.CreateTop(WS_POPUP | WS_VISIBLE), nullptr);
  w.ArmWatchdog();
  // State changed after loading must appear in the snapshot in place of the layout's values.
  Find<CLabelUI>(w, L"title_label")->SetText(L"已改");
  Find<CProgressUI>(w, L"bar")->SetValue(42);
  Find<CControlUI>(w, L"hidden_card")->SetVisible(true);
  Find<CControlUI>(w, L"inner_btn")->SetEnabled(false);
  std::optional<nlohmann::json> snapshot;
  // RequestSnapshot waits for the window's answer, so it runs beside ShowModal, which handles the
  // request; the thread then closes the window.
  std::thread ask([&] {
    snapshot = RequestSnapshot(w.GetHWND(), std::chrono::seconds(30));
    w.Close(1);
  });
  EXPECT_EQ(w.ShowModal(), 1u);
  ask.join();
  ASSERT_TRUE(snapshot);
  std::map<std::string, nlohmann::json> controls;
  // Controls are indexed by name, and controls without a name all fall under the empty name.
  for (const auto& c : (*snapshot)["controls"]) controls[c.value("name", "")] = c;
  EXPECT_EQ(controls["title_label"]["text"], "已改");
  EXPECT_EQ(controls["bar"]["value"], 42);
  EXPECT_EQ(controls["bar"]["kind"], "Progress");
  EXPECT_EQ(controls["install_btn"]["enabled"], false);
  // inner_btn now reports visible because its card was shown.
  EXPECT_EQ(controls["inner_btn"]["visible"], true);
  EXPECT_EQ(controls["inner_btn"]["enabled"], false);
  EXPECT_EQ(controls["close_btn"]["normalimage"], "img/close.png");
  EXPECT_EQ(controls["first_choice"]["selected"], true);
  EXPECT_EQ(controls["main_card"]["bkimage"], "img/bkg_main.png");
  // The title is the caption that CreateTop gives every window.
  EXPECT_EQ((*snapshot)["title"], "test");
  // A window that is gone answers nothing.
  EXPECT_FALSE(RequestSnapshot(w.GetHWND(), std::chrono::milliseconds(200)));
}

// An outer icon file: loaded by path, shared by path, refused when it is no
// icon file; the window journal names the file a window shows.
TEST_F(WindowKitTest, OuterIconsLoadFromIconFiles) {
  // A real icon file from the source tree, a 10-byte cut of it and a PNG are written to the
  // machine.
  const std::string bytes = testsupport::Slurp(fs::path(TEST_SOURCE_DIR) / "tests/platform/data/test.ico");
  machine_.WriteFile(L"C:\\res\\app.ico", bytes);
  machine_.WriteFile(L"C:\\res\\bad.ico", bytes.substr(0, 10));
  machine_.WriteFile(L"C:\\res\\logo.png", windowtest::MakePng(4, 4));
  const UINT flags = LR_LOADFROMFILE | LR_DEFAULTSIZE | LR_SHARED;
  HANDLE icon = platform::LoadImageW(nullptr, L"C:\\res\\app.ico", IMAGE_ICON, 0, 0, flags);
  ASSERT_NE(icon, nullptr);
  // With LR_SHARED, a path that differs only in case returns the same handle.
  EXPECT_EQ(platform::LoadImageW(nullptr, L"c:\\RES\\App.ico", IMAGE_ICON, 0, 0, flags), icon);
  EXPECT_EQ(platform::IconFilePath(icon), L"C:\\res\\app.ico");
  struct Refused {
    const wchar_t* path;
    UINT type;
    DWORD error;
  };
  // Each refusal sets its own last error: file missing, folder missing, bad data, or a type other
  // than icon.
  for (const Refused& r : {Refused{L"C:\\res\\none.ico", IMAGE_ICON, ERROR_FILE_NOT_FOUND},
                           Refused{L"C:\\nowhere\\app.ico", IMAGE_ICON, ERROR_PATH_NOT_FOUND},
                           Refused{L"C:\\res\\bad.ico", IMAGE_ICON, ERROR_INVALID_DATA},
                           Refused{L"C:\\res\\logo.png", IMAGE_ICON, ERROR_INVALID_DATA},
                           Refused{L"C:\\res\\app.ico", IMAGE_BITMAP, ERROR_NOT_SUPPORTED}}) {
    platform::SetLastError(0);
    EXPECT_EQ(platform::LoadImageW(nullptr, r.path, r.type, 0, 0, flags), nullptr) << platform::WideToUtf8(r.path);
    EXPECT_EQ(platform::GetLastError(), r.error) << platform::WideToUtf8(r.path);
  }
  TestWindow w(L"icon_window", L"box.xml");
  ASSERT_NE(w.CreateTop(), nullptr);
  // Setting the icon by handle lets the journal name the icon's file and which slot it went to.
  platform::SendMessageW(w.GetHWND(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  auto icons = Events("window_icon");
  ASSERT_FALSE(icons.empty());
  EXPECT_EQ(icons.back()["file"], "C:\\res\\app.ico");
  EXPECT_EQ(icons.back()["which"], "big");
  // The resource icon appears in the snapshot under resource, next to the big icon's file.
  w.SetIcon(101);
  std::optional<nlohmann::json> snapshot;
  std::thread ask([&] {
    snapshot = RequestSnapshot(w.GetHWND(), std::chrono::seconds(30));
    w.Close(1);
  });
  w.ShowModal();
  ask.join();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["icons"], (nlohmann::json{{"big", "C:\\res\\app.ico"}, {"resource", 101}}));
}

}  // namespace
