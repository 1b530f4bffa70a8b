/*
 * Exercises the machine's shell link object through its COM faces. A link made with
 * CoCreateInstance is filled through IShellLinkW, then saved and loaded through IPersistFile as a
 * JSON document that a test can read back. The fixture stages a machine with a read-only E: drive,
 * initialises COM on the thread in its constructor and uninitialises it in its destructor, so the
 * objects of each test are made between the two. A failed Load leaves the link as it was. Change
 * notifications are checked as lines of the shell journal.
 */
#include "platform/shell_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

class ShellLinkTest : public ::testing::Test {
 protected:
  // COM is initialised as a single-threaded apartment before each test body and paired with the
  // destructor's CoUninitialize. A test that uninitialises on its own must initialise again before
  // it returns, as FailuresAsWindowsGivesThem does.
  ShellLinkTest() : machine_(StagedMachine()) { EXPECT_EQ(platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  ~ShellLinkTest() override { platform::CoUninitialize(); }

  // Drive E: is marked read-only, so a save there fails with ERROR_WRITE_PROTECT.
  static testsupport::MachineSetup StagedMachine() {
    testsupport::MachineSetup desc;
    testsupport::DriveSetup locked;
    locked.letter = 'E';
    locked.read_only = true;
    desc.drives.push_back(locked);
    return desc;
  }

  // Returns null when creation fails. The EXPECT records the failure but does not stop the test,
  // so callers that need the object check it with ASSERT_NE.
  IShellLinkW* NewLink() {
    IShellLinkW* link = nullptr;
    EXPECT_EQ(platform::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&link)),
              S_OK);
    return link;
  }

  // QueryInterface adds a reference of its own, so the returned face is released separately. The
  // link lives until both references are gone, as the 1u and then 0u releases in the first test
  // show.
  static IPersistFile* Persist(IShellLinkW* link) {
    IPersistFile* file = nullptr;
    EXPECT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
    return file;
  }

  // Reads the stored target, which the loading test compares after each failed Load to prove the
  // link was kept.
  static std::wstring Path(IShellLinkW* link) {
    wchar_t buffer[MAX_PATH];
    link->GetPath(buffer, MAX_PATH, nullptr, SLGP_UNCPRIORITY | SLGP_RAWPATH);
    return buffer;
  }

  testsupport::TempMachine machine_;
};

TEST_F(ShellLinkTest, SavesAReadableLinkAndLoadsItBack) {
  wchar_t desktop[MAX_PATH];
  ASSERT_TRUE(platform::SHGetSpecialFolderPathW(nullptr, desktop, CSIDL_DESKTOP, TRUE));
  // A non-ASCII link name checks that saving works for a wide path on the machine's desktop.
  const std::wstring link_path = std::wstring(desktop) + L"\\墨岚舟匣.lnk";
  // The target's content is 10 bytes ("#!/bin/sh\n"), the size the find data reports after loading
  // below.
  machine_.WriteFile(L"C:\\App\\Launcher.exe", "#!/bin/sh\n");

  IShellLinkW* link = NewLink();
  ASSERT_NE(link, nullptr);
  wchar_t buffer[MAX_PATH];
  EXPECT_EQ(link->GetPath(buffer, MAX_PATH, nullptr, 0), S_FALSE);  // no target yet
  // Even with no target, the call writes a terminator, so the buffer reads as an empty string.
  EXPECT_EQ(std::wstring(buffer), L"");
  EXPECT_EQ(link->SetPath(L"C:\\App\\Launcher.exe"), S_OK);
  EXPECT_EQ(link->SetArguments(L"--from=\"2\" --launch-proc-name=\"Store.exe\""), S_OK);
  EXPECT_EQ(link->SetDescription(L""), S_OK);
  EXPECT_EQ(link->SetWorkingDirectory(L"C:\\App"), S_OK);
  EXPECT_EQ(link->SetIconLocation(L"C:\\App\\apk.ico", 1), S_OK);
  // A null target is refused and keeps the earlier one, as the saved "target" field confirms.
  EXPECT_EQ(link->SetPath(nullptr), E_INVALIDARG);
  IPersistFile* file = Persist(link);
  ASSERT_NE(file, nullptr);
  // The setters leave the link dirty; a successful Save turns IsDirty to S_FALSE.
  EXPECT_EQ(file->IsDirty(), S_OK);
  EXPECT_EQ(file->Save(link_path.c_str(), TRUE), S_OK);
  EXPECT_EQ(file->IsDirty(), S_FALSE);
  // The persist face keeps the link alive after the link's own release.
  EXPECT_EQ(link->Release(), 1u);
  EXPECT_EQ(file->Release(), 0u);

  // A person (and a test) can read what was saved.
  auto saved = nlohmann::json::parse(machine_.ReadFile(link_path));
  // The "shell_link" field marks the format and its version; Load refuses files without it or with
  // another value, as the next test shows.
  EXPECT_EQ(saved["shell_link"], 1);
  EXPECT_EQ(saved["target"], "C:\\App\\Launcher.exe");
  EXPECT_EQ(saved["arguments"], "--from=\"2\" --launch-proc-name=\"Store.exe\"");
  EXPECT_EQ(saved["working_directory"], "C:\\App");
  EXPECT_EQ(saved["icon_location"], "C:\\App\\apk.ico");
  EXPECT_EQ(saved["icon_index"], 1);

  IShellLinkW* again = NewLink();
  IPersistFile* loader = Persist(again);
  EXPECT_EQ(loader->Load(link_path.c_str(), STGM_READ), S_OK);
  WIN32_FIND_DATAW data;
  // Passing WIN32_FIND_DATAW makes the call look the target up on the machine, filling in its file
  // name and size.
  EXPECT_EQ(again->GetPath(buffer, MAX_PATH, &data, SLGP_UNCPRIORITY | SLGP_RAWPATH), S_OK);
  EXPECT_EQ(std::wstring(buffer), L"C:\\App\\Launcher.exe");
  EXPECT_EQ(std::wstring(data.cFileName), L"Launcher.exe");
  EXPECT_EQ(data.nFileSizeLow, 10u);
  EXPECT_EQ(again->GetArguments(buffer, MAX_PATH), S_OK);
  EXPECT_EQ(std::wstring(buffer), L"--from=\"2\" --launch-proc-name=\"Store.exe\"");
  int index = -1;
  EXPECT_EQ(again->GetIconLocation(buffer, MAX_PATH, &index), S_OK);
  EXPECT_EQ(std::wstring(buffer), L"C:\\App\\apk.ico");
  EXPECT_EQ(index, 1);
  // A short buffer gets what fits.
  wchar_t small[8];
  // Eight wide characters hold seven of the path plus the terminator, and "C:\App\" is exactly
  // seven.
  EXPECT_EQ(again->GetPath(small, 8, nullptr, 0), S_OK);
  EXPECT_EQ(std::wstring(small), L"C:\\App\\");
  // Saving to the loaded file again.
  EXPECT_EQ(again->SetPath(L"C:\\Other\\x.exe"), S_OK);
  // Save(nullptr) writes to the file the object was loaded from, here link_path.
  EXPECT_EQ(loader->Save(nullptr, FALSE), S_OK);
  EXPECT_EQ(nlohmann::json::parse(machine_.ReadFile(link_path))["target"], "C:\\Other\\x.exe");
  loader->Release();
  again->Release();

  // The Start menu's common programs folder takes links too.
  wchar_t programs[MAX_PATH];
  ASSERT_EQ(platform::SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, SHGFP_TYPE_CURRENT, programs), S_OK);
  IShellLinkW* menu = NewLink();
  menu->SetPath(L"C:\\App\\Launcher.exe");
  IPersistFile* menu_file = Persist(menu);
  EXPECT_EQ(menu_file->Save((std::wstring(programs) + L"\\App.lnk").c_str(), TRUE), S_OK);
  menu_file->Release();
  menu->Release();
}

TEST_F(ShellLinkTest, LoadingAnyOtherFileFailsAndKeepsTheLink) {
  struct Case {
    const char* what;
    std::string content;
  };
  // A real Windows link begins with its header size and class id.
  const std::string windows_link("L\0\0\0\x01\x14\x02\0\0\0\0\0\xC0\0\0\0\0\0\0F", 20);
  // Each case overwrites the same file. Every one must fail with E_FAIL while the link keeps
  // C:\Kept.exe, so no rejected document changes the link in part.
  const std::vector<Case> cases = {
      {"windows link", windows_link},
      {"text", "C:\\App\\Launcher.exe\r\n"},
      {"empty", ""},
      {"json without the mark", R"({"target": "C:\\App\\x.exe"})"},
      {"another format version", R"({"shell_link": 2, "target": "C:\\App\\x.exe"})"},
      {"mistyped field", R"({"shell_link": 1, "target": 7})"},
      {"too large", std::string(R"({"shell_link": 1, "description": ")") + std::string(70000, 'x') + "\"}"},
  };
  IShellLinkW* link = NewLink();
  link->SetPath(L"C:\\Kept.exe");
  IPersistFile* file = Persist(link);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.WriteFile(L"C:\\Users\\Public\\Desktop\\foreign.lnk", c.content);
    EXPECT_EQ(file->Load(L"C:\\Users\\Public\\Desktop\\foreign.lnk", STGM_READ), E_FAIL);
    EXPECT_EQ(Path(link), L"C:\\Kept.exe");
  }
  // A missing file and a missing folder give different Win32 codes, as Windows gives them.
  EXPECT_EQ(file->Load(L"C:\\Users\\Public\\Desktop\\missing.lnk", STGM_READ),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(file->Load(L"C:\\No\\Such\\x.lnk", STGM_READ), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  file->Release();
  link->Release();
}

TEST_F(ShellLinkTest, FailuresAsWindowsGivesThem) {
  IShellLinkW* link = NewLink();
  link->SetPath(L"C:\\App\\x.exe");
  IPersistFile* file = Persist(link);
  EXPECT_EQ(file->Save(nullptr, FALSE), E_INVALIDARG);  // no current file
  // This is the read-only E: staged by the fixture.
  EXPECT_EQ(file->Save(L"E:\\x.lnk", TRUE), HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT));
  EXPECT_EQ(file->Save(L"C:\\No\\Such\\x.lnk", TRUE), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  void* other = nullptr;
  EXPECT_EQ(link->QueryInterface(IID_IShellLinkW, &other), S_OK);  // itself, counted
  EXPECT_EQ(other, link);
  // Drops the reference QueryInterface added, leaving the one NewLink returned.
  link->Release();
  // A class id is no interface of the object; on failure the out pointer is cleared to null.
  EXPECT_EQ(link->QueryInterface(CLSID_ShellLink, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  file->Release();
  link->Release();

  // Without COM on the thread no object is made.
  platform::CoUninitialize();
  IShellLinkW* none = nullptr;
  EXPECT_EQ(platform::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                       reinterpret_cast<void**>(&none)),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(none, nullptr);
  platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

TEST_F(ShellLinkTest, ChangeNotificationsGoToTheShellJournal) {
  // SHCNF_DWORD (0x0003) combined with SHCNF_FLUSH (0x1000) gives the 0x1003 expected in the first
  // line's flags.
  platform::SHChangeNotify(platform::SHCNE_ASSOCCHANGED, platform::SHCNF_DWORD | platform::SHCNF_FLUSH, nullptr, nullptr);
  platform::SHChangeNotify(platform::SHCNE_CREATE, platform::SHCNF_PATHW, L"C:\\Users\\User\\Desktop\\墨岚舟匣.lnk", nullptr);
  DWORD value = 7;
  // With SHCNF_DWORD, item1 is read as a DWORD, so the third line holds the number 7 rather than a
  // string.
  platform::SHChangeNotify(platform::SHCNE_UPDATEITEM, platform::SHCNF_DWORD, &value, nullptr);
  // The journal holds one JSON line per call, in call order. Exactly three lines are asserted, so
  // it must hold nothing from before this test.
  std::ifstream in(platform::ShellJournalPath());
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["call"], "SHChangeNotify");
  EXPECT_EQ(lines[0]["event_id"], 0x08000000);
  EXPECT_EQ(lines[0]["flags"], 0x1003);
  EXPECT_TRUE(lines[0]["item1"].is_null());
  EXPECT_TRUE(lines[0]["item2"].is_null());
  EXPECT_EQ(lines[0]["process_id"], platform::GetCurrentProcessId());
  EXPECT_EQ(lines[1]["item1"], "C:\\Users\\User\\Desktop\\墨岚舟匣.lnk");
  EXPECT_EQ(lines[2]["item1"], 7);
}

}  // namespace
