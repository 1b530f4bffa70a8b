#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/env/multi_inst.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "common/env/registry_mark.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/text.h"
#include "base/user_folders.h"
#include "src/shell/shell_integration.h"
#include "src/shell/shortcut.h"
#include "tests/support/product_paths.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr wchar_t kDesktop[] = L"C:\\Users\\User\\Desktop\\";
constexpr wchar_t kPrograms[] = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\";
constexpr wchar_t kLauncher[] = L"C:\\Program Files\\Morvane\\Veltris\\Application\\VeltrisLauncher.exe";
constexpr wchar_t kDefaultName[] = L"墨岚舟匣-畅玩手机软件游戏";

class ShortcutTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
    ASSERT_EQ(platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    fs::create_directories(machine_.Host(L"C:\\l"));
  }
  void TearDown() override { platform::CoUninitialize(); }

  std::wstring LastLnk() {
    return RegReadString(HKEY_CURRENT_USER, MultiInst::Instance().EnvRegKey() + L"\\Values", L"LastLnk", L"<none>");
  }
  // The link file the layer wrote, as JSON; null when there is none.
  json Link(const std::wstring& path) {
    if (!fs::exists(machine_.Host(path))) return nullptr;
    return json::parse(machine_.ReadFile(path));
  }
  void SaveLinkTo(const std::wstring& path, const std::wstring& target) {
    LinkSpec shortcut;
    shortcut.link = path;
    shortcut.target = target;
    ASSERT_TRUE(SaveShortcut(shortcut));
  }
};

TEST_F(ShortcutTest, DesktopAndStartMenuShortcutsStartTheStoreThroughTheLauncher) {
  ASSERT_TRUE(CreateShortcut(PlaceDesktopLink, kLaunchFromDesktopLink));
  json desktop = Link(std::wstring(kDesktop) + kDefaultName + L".lnk");
  ASSERT_TRUE(desktop.is_object());
  EXPECT_EQ(desktop["target"], "C:\\Program Files\\Morvane\\Veltris\\Application\\VeltrisLauncher.exe");
  EXPECT_EQ(desktop["arguments"], "--from \"2\" --launch-proc-name \"VeltrisStore.exe\" ");
  EXPECT_EQ(desktop["description"], "");
  EXPECT_EQ(desktop["icon_location"], "") << "no icon: the shell shows the launcher's";
  EXPECT_EQ(LastLnk(), kDefaultName);

  RegWriteString(HKEY_CURRENT_USER, MultiInst::Instance().EnvRegKey() + L"\\Values", L"LastLnk", L"kept");
  ASSERT_TRUE(CreateShortcut(PlaceStartMenuLink, kLaunchFromStartMenuLink));
  json menu = Link(std::wstring(kPrograms) + kDefaultName + L".lnk");
  ASSERT_TRUE(menu.is_object());
  EXPECT_EQ(menu["arguments"], "--from \"4\" --launch-proc-name \"VeltrisStore.exe\" ");
  EXPECT_EQ(LastLnk(), L"kept") << "only the desktop shortcut names LastLnk";
  EXPECT_TRUE(IsShortcutToVeltris(std::wstring(kPrograms) + kDefaultName + L".lnk"));
}

TEST_F(ShortcutTest, TheGameBoxClientNamesItsDesktopShortcutApart) {
  ASSERT_TRUE(SetClientType(4));
  EXPECT_EQ(GetShortcutName(), L"舟匣：小游戏盒子");
  ASSERT_TRUE(CreateShortcut(PlaceDesktopLink, kLaunchFromDesktopLink));
  EXPECT_TRUE(Link(std::wstring(kDesktop) + L"舟匣：小游戏盒子.lnk").is_object());
  EXPECT_EQ(LastLnk(), L"舟匣：小游戏盒子");
  ASSERT_TRUE(CreateShortcut(PlaceStartMenuLink, kLaunchFromStartMenuLink));
  EXPECT_TRUE(Link(std::wstring(kPrograms) + kDefaultName + L".lnk").is_object());
}

// A file of the shortcut's name that is not the product's own stays; the
// shortcut takes the "-手机版" name, replacing an older file of that name.
TEST_F(ShortcutTest, AForeignFileKeepsItsNameAndTheProductsOwnIsReplaced) {
  const std::wstring name = std::wstring(kDesktop) + kDefaultName + L".lnk";
  const std::wstring moved = std::wstring(kDesktop) + kDefaultName + L"-手机版.lnk";
  struct Case {
    const char* what;
    std::function<void()> stage;
    bool foreign;
  } cases[] = {
      {"a link elsewhere", [&] { SaveLinkTo(name, L"C:\\Games\\Other.exe"); }, true},
      {"a file that is no link", [&] { machine_.WriteFile(name, "not a link"); }, true},
      {"an older product link", [&] { SaveLinkTo(name, L"D:\\Veltris\\Old\\VeltrisLauncher.exe"); }, false},
  };
  for (const auto& c : cases) {
    fs::remove(machine_.Host(name));
    machine_.WriteFile(moved, "older");
    c.stage();
    const std::string before = machine_.ReadFile(name);
    ASSERT_TRUE(CreateShortcut(PlaceDesktopLink, kLaunchFromDesktopLink)) << c.what;
    if (c.foreign) {
      EXPECT_EQ(machine_.ReadFile(name), before) << c.what;
      EXPECT_EQ(Link(moved)["target"], "C:\\Program Files\\Morvane\\Veltris\\Application\\VeltrisLauncher.exe")
          << c.what;
    } else {
      EXPECT_EQ(Link(name)["target"], "C:\\Program Files\\Morvane\\Veltris\\Application\\VeltrisLauncher.exe")
          << c.what;
      EXPECT_EQ(machine_.ReadFile(moved), "older") << c.what;
    }
  }
}

TEST_F(ShortcutTest, WhatCountsAsAShortcutToTheProduct) {
  SaveLinkTo(L"C:\\l\\a.lnk", kLauncher);
  SaveLinkTo(L"C:\\l\\b.lnk", L"C:\\Games\\veltris.exe");  // the test is case-sensitive
  machine_.WriteFile(L"C:\\l\\c.lnk", "C:\\Veltris\\x.exe");
  EXPECT_TRUE(IsShortcutToVeltris(L"C:\\l\\a.lnk"));
  EXPECT_FALSE(IsShortcutToVeltris(L"C:\\l\\b.lnk"));
  EXPECT_FALSE(IsShortcutToVeltris(L"C:\\l\\c.lnk"));
  EXPECT_FALSE(IsShortcutToVeltris(L"C:\\l\\missing.lnk"));
}

TEST_F(ShortcutTest, TheSdkDesktopShortcutSetsItsMarkOnlyWhenSaved) {
  RegistryMark mark(L"pczqx.sdk.desktop_link.mark");
  machine_.Update([](json& j) { j["windows"]["shell_folders"]["0"] = ""; });  // no desktop
  ForgetUserFolders();
  EXPECT_FALSE(CreateSdkDesktopLinkOnce());
  EXPECT_FALSE(mark.IsSet());
  EXPECT_EQ(LastLnk(), kDefaultName) << "named before it is placed";

  machine_.Update([](json& j) { j["windows"].erase("shell_folders"); });
  ForgetUserFolders();  // a later run
  EXPECT_TRUE(CreateSdkDesktopLinkOnce());
  EXPECT_TRUE(mark.IsSet());
  EXPECT_TRUE(Link(std::wstring(kDesktop) + kDefaultName + L".lnk").is_object());
}

TEST_F(ShortcutTest, SavingFailsWithoutComOrWithAnIconAndArgumentsLeftOut) {
  LinkSpec shortcut;
  shortcut.target = kLauncher;
  shortcut.link = L"C:\\l\\with_icon.lnk";
  shortcut.icon = L"C:\\icons\\a.ico";
  ASSERT_TRUE(SaveShortcut(shortcut));
  json link = Link(shortcut.link);
  EXPECT_EQ(link["icon_location"], "C:\\icons\\a.ico");
  EXPECT_EQ(link["arguments"], "");

  platform::CoUninitialize();
  shortcut.link = L"C:\\l\\no_com.lnk";
  EXPECT_FALSE(SaveShortcut(shortcut));
  EXPECT_FALSE(IsShortcutToVeltris(L"C:\\l\\with_icon.lnk"));
  EXPECT_EQ(platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
}

// The product installed at one root with both links and its uninstall
// entry, then a job that ends whole at another root does what an install
// does at its end: the uninstall entry, the Start-menu link, the links
// settled (the desktop link, made once, is not made again). Every link of
// the installer's and the entry name the new root's programs, their other
// fields kept; a link the person removed stays removed; what is not the
// installer's (a link of the person's own, a foreign link at the name beside
// a foreign file) is left as it was. The control: the same root, nothing
// rewritten.
TEST_F(ShortcutTest, AJobAtAnotherRootLeadsEveryLinkAndTheEntryToItsPrograms) {
  const std::wstring desktop = std::wstring(kDesktop) + kDefaultName + L".lnk";
  const std::wstring menu = std::wstring(kPrograms) + kDefaultName + L".lnk";
  const std::wstring beside = std::wstring(kPrograms) + kDefaultName + L"-手机版.lnk";
  const std::wstring persons = std::wstring(kDesktop) + L"Game.lnk";
  const std::wstring root_a = L"C:\\Program Files\\Morvane\\Veltris";
  const struct Case {
    const char* what;
    std::wstring root_b;
    bool person_removed_desktop;
  } cases[] = {
      {"another root", L"D:\\Apps\\Veltris", false},
      {"another root, the desktop link removed by the person", L"D:\\Apps\\Veltris", true},
      {"the same root", root_a, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::wstring& path : {desktop, menu, beside, persons}) fs::remove(machine_.Host(path));
    ASSERT_TRUE(MultiInst::Instance().SetInstallRoot(root_a));
    ASSERT_TRUE(CreateSdkDesktopLinkOnce());
    ASSERT_TRUE(CreateShortcut(PlaceStartMenuLink, kLaunchFromStartMenuLink));
    ASSERT_TRUE(RegisterUninstallEntry(L"5.2.0.17", false));
    SaveLinkTo(persons, L"C:\\Games\\Game.exe");
    SaveLinkTo(beside, L"C:\\Tools\\Other.exe");  // a foreign link at the name beside a foreign file
    if (c.person_removed_desktop) fs::remove(machine_.Host(desktop));
    const std::string desktop_before = fs::exists(machine_.Host(desktop)) ? machine_.ReadFile(desktop) : "";
    const std::string persons_before = machine_.ReadFile(persons);
    const std::string beside_before = machine_.ReadFile(beside);

    ASSERT_TRUE(MultiInst::Instance().SetInstallRoot(c.root_b));
    ASSERT_TRUE(RegisterUninstallEntry(L"5.2.0.18", false));
    ASSERT_TRUE(CreateShortcut(PlaceStartMenuLink, kLaunchFromStartMenuLink));
    EXPECT_EQ(SettleFormerLinks(), 0u);

    const std::wstring application = c.root_b + L"\\Application\\";
    const std::string launcher = platform::WideToUtf8(application + L"VeltrisLauncher.exe");
    EXPECT_EQ(Link(menu)["target"], launcher);
    EXPECT_EQ(Link(menu)["arguments"], "--from \"4\" --launch-proc-name \"VeltrisStore.exe\" ");
    if (c.person_removed_desktop) {
      EXPECT_FALSE(fs::exists(machine_.Host(desktop))) << "not made again";
    } else {
      EXPECT_EQ(Link(desktop)["target"], launcher);
      EXPECT_EQ(Link(desktop)["arguments"], "--from \"2\" --launch-proc-name \"VeltrisStore.exe\" ");
      if (c.root_b == root_a) EXPECT_EQ(machine_.ReadFile(desktop), desktop_before) << "nothing rewritten";
    }
    const std::wstring uninstall = application + L"Uninstall.exe";
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, testsupport::kUninstallKey, L"UninstallString", L""),
              L"\"" + uninstall + L"\" --oem-uninstall=0 --uninstall-entry=2");
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, testsupport::kUninstallKey, L"DisplayIcon", L""), uninstall);
    EXPECT_EQ(machine_.ReadFile(persons), persons_before);
    EXPECT_EQ(machine_.ReadFile(beside), beside_before);
  }
  ASSERT_TRUE(MultiInst::Instance().SetInstallRoot(root_a));
}

// A link of the installer's that names a former root and can be neither
// saved again nor removed is never reported as fine: its bit is owed (and
// logged), and a later run that can save it leads it to the root's launcher.
TEST_F(ShortcutTest, AFormerLinkThatCannotBeSettledStaysOwed) {
  const std::wstring menu = std::wstring(kPrograms) + kDefaultName + L".lnk";
  fs::create_directories(machine_.Host(menu).parent_path());
  SaveLinkTo(menu, L"D:\\Old\\Veltris\\Application\\VeltrisLauncher.exe");
  ASSERT_TRUE(platform::SetFileAttributesW(menu.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(SettleFormerLinks(), kOwedStartMenuLink);
  EXPECT_FALSE(CreateShortcut(PlaceStartMenuLink, kLaunchFromStartMenuLink));

  ASSERT_TRUE(platform::SetFileAttributesW(menu.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(SettleFormerLinks(), 0u);
  EXPECT_EQ(Link(menu)["target"], platform::WideToUtf8(kLauncher));
}

}  // namespace
