// The folders the person's own values name (TMP/TEMP in HKCU\Environment,
// HKCU's User Shell Folders), as the installer takes them: a run that is not
// elevated follows them wherever they point; an elevated run judges each as
// the person could use it (a folder the person moved to D: is taken), and
// goes on without one in another profile, behind a user's link (the
// profile's own folders too) or where the person could not make files. What
// a user's program writes there never makes the elevated installer work in
// another profile or a system folder.
#include "base/user_folder_path.h"
#include "base/user_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/path_walk.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/race_support.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using platform::WideToUtf8;

constexpr wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kOwnTemp[] = L"C:\\Users\\User\\AppData\\Local\\Temp";

// Written as a program of the user writes it (HKCU needs no elevation).
void SetUserValue(const wchar_t* key, const wchar_t* name, const std::wstring& text) {
  HKEY k = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const std::string bytes = platform::RegSzBytes(text);
  ASSERT_EQ(platform::RegSetValueExW(k, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                     static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  platform::RegCloseKey(k);
  ForgetUserFolders();  // a run takes the values of its start
}

class UserFoldersTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    machine_.Update(
        [](nlohmann::json& j) { j["drives"] = nlohmann::json::array({{{"letter", "C"}}, {{"letter", "D"}}}); });
    fs::create_directories(machine_.root() / "drive_d");
    // Another user's profile, and a link in this user's profile to it.
    for (const wchar_t* folder : {L"C:\\Users\\Other\\AppData\\Local\\Temp", L"C:\\Users\\Other\\Desktop",
                                  L"C:\\Users\\Other\\AppData\\Roaming", L"C:\\Windows\\System32",
                                  L"C:\\Users\\User\\OneDrive\\Desktop", L"C:\\Users\\User\\OneDrive\\Temp",
                                  L"C:\\Users\\User\\AppData\\Roaming", L"D:\\Temp"}) {
      fs::create_directories(machine_.Host(folder));
    }
    fs::create_directory_symlink(machine_.Host(L"C:\\Users\\Other"), machine_.Host(L"C:\\Users\\User\\Jump"));
    // A folder of D: only administrators can change.
    fs::create_directories(machine_.Host(L"D:\\Admin"));
    machine_.Update([](nlohmann::json& j) { j["admin_only_folders"] = {"D:\\Admin"}; });
  }

  // Makes the profile's own `place` a link (as a user's program can) into
  // the same place of the other profile.
  void LinkIntoOtherProfile(const std::wstring& place) {
    fs::create_directories(machine_.Host(L"C:\\Users\\Other\\" + place));
    const fs::path own = machine_.Host(L"C:\\Users\\User\\" + place);
    fs::remove_all(own);
    fs::create_directories(own.parent_path());
    fs::create_directory_symlink(machine_.Host(L"C:\\Users\\Other\\" + place), own);
    ForgetUserFolders();
  }

  void Elevated(bool on) {
    machine_.Update([on](nlohmann::json& j) { j["elevated"] = on; });
  }
};

// What a user's program may write as TMP and TEMP, and where each run takes
// its temporary folder: an elevated run takes it where the person could
// make files and no user's link lies on the way, else none (the one reason
// that held is said).
TEST_F(UserFoldersTest, TheTemporaryFolderOfAnElevatedRunIsOneThePersonCouldUse) {
  const struct {
    const char* what;
    std::wstring value;
    const char* why;  // the reason it is not taken; null: taken
  } cases[] = {
      {"another profile's Temp", L"C:\\Users\\Other\\AppData\\Local\\Temp", "it lies in another profile"},
      {"System32", L"C:\\Windows\\System32", "the person could not make files there"},
      {"a folder of D: only administrators can change", L"D:\\Admin\\Temp",
       "the person could not make files there"},
      {"a way up out of the profile", L"C:\\Users\\User\\..\\Other\\AppData\\Local\\Temp",
       "it lies in another profile"},
      {"through a user's link in the profile", L"C:\\Users\\User\\Jump\\AppData\\Local\\Temp",
       "a user's link C:\\Users\\User\\Jump lies on its way"},
      {"a profile whose name starts the same", L"C:\\Users\\UserX\\Temp", "it lies in another profile"},
      {"another drive, as the person moved it", L"D:\\Temp", nullptr},
      {"the drive's root, where the person can make folders", L"C:\\", nullptr},
      {"a folder in the profile (OneDrive)", L"%USERPROFILE%\\OneDrive\\Temp", nullptr},
      {"the default place", L"%USERPROFILE%\\AppData\\Local\\Temp", nullptr},
      {"a missing folder in the profile", L"C:\\Users\\User\\Scratch\\Temp", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUserValue(L"Environment", L"TMP", c.value);
    SetUserValue(L"Environment", L"TEMP", c.value);
    wchar_t temp[MAX_PATH] = {};
    const std::wstring as_given(temp, platform::GetTempPathW(MAX_PATH, temp));
    Elevated(false);
    EXPECT_EQ(UserTempPath(), as_given) << "not elevated: the user's value as it is";
    Elevated(true);
    EXPECT_EQ(UserTempPath(), c.why == nullptr ? as_given : std::wstring());
    const std::string why = WhyNotThePersonsFolder(as_given, L"C:\\Users\\User");
    if (c.why == nullptr) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
  }
  // A name Windows would take as a way up or as nothing names no folder of
  // the person's, whatever a lexical form would make of it.
  for (const wchar_t* value : {L"C:\\Users\\User\\..\\Other", L"C:\\Users\\User\\Desktop.", L"C:\\Users\\User\\ . "}) {
    EXPECT_EQ(WhyNotThePersonsFolder(value, L"C:\\Users\\User"), "one of its names is no plain folder name");
  }
  EXPECT_EQ(WhyNotThePersonsFolder(L"\\\\server\\share\\Desktop", L"C:\\Users\\User"), "it names no folder on a drive");
}

// The person's own profile folders judged as any value: a Temp, local or
// roaming application data or desktop a user's program made a link into
// another profile is not used, whatever value names it.
TEST_F(UserFoldersTest, AProfileFolderThatIsAUsersLinkIsNotUsed) {
  const struct {
    const wchar_t* place;
    int csidl;  // -1: the temporary folder
  } cases[] = {
      {L"AppData\\Local\\Temp", -1},
      {L"AppData\\Local", -1},
      {L"AppData\\Local", CSIDL_LOCAL_APPDATA},
      {L"AppData\\Roaming", CSIDL_APPDATA},
      {L"Desktop", CSIDL_DESKTOPDIRECTORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.place));
    LinkIntoOtherProfile(c.place);
    wchar_t path[MAX_PATH] = {};
    if (c.csidl < 0) {
      EXPECT_EQ(UserTempPath(), L"");
    } else {
      EXPECT_EQ(UserKnownFolderPath(c.csidl), std::nullopt);
      EXPECT_EQ(UserFolderPathW(c.csidl | CSIDL_FLAG_CREATE, path), E_FAIL);
    }
    EXPECT_EQ(WhyNotThePersonsFolder(L"C:\\Users\\User\\" + std::wstring(c.place), L"C:\\Users\\User"),
              "a user's link C:\\Users\\User\\" + WideToUtf8(c.place) + " lies on its way");
    Elevated(false);
    EXPECT_NE(UserTempPath(), L"") << "a run that is not elevated takes what the person has";
    Elevated(true);
    // The profile's folder again, for the next case.
    const fs::path own = machine_.Host(L"C:\\Users\\User\\" + std::wstring(c.place));
    fs::remove(own);
    fs::create_directories(own);
    ForgetUserFolders();
  }
}

// The same for the shell's folders of the user: the stores' application
// data, the desktop (its link), the Start menu, also when asked to make
// them. A folder the person moved off the profile (folder redirection to D:)
// is taken, and made when missing; one that is not taken gives no folder
// and nothing is made anywhere.
TEST_F(UserFoldersTest, TheShellFoldersOfAnElevatedRunAreOnesThePersonCouldUse) {
  const struct {
    const char* what;
    int csidl;
    const wchar_t* name;
    std::wstring value;
    bool taken;  // by an elevated run
  } cases[] = {
      {"application data in another profile", CSIDL_APPDATA, L"AppData", L"C:\\Users\\Other\\AppData\\Roaming",
       false},
      {"the desktop in another profile", CSIDL_DESKTOP, L"Desktop", L"C:\\Users\\Other\\Desktop", false},
      {"the desktop in System32", CSIDL_DESKTOPDIRECTORY, L"Desktop", L"C:\\Windows\\System32", false},
      {"the Start menu through a link", CSIDL_STARTMENU, L"Start Menu", L"C:\\Users\\User\\Jump\\Desktop", false},
      {"local application data on D:", CSIDL_LOCAL_APPDATA, L"Local AppData", L"D:\\Temp", true},
      {"the desktop redirected to D:", CSIDL_DESKTOP, L"Desktop", L"D:\\Redirected\\User\\Desktop", true},
      {"application data redirected to D:", CSIDL_APPDATA, L"AppData", L"D:\\Redirected\\User\\Roaming", true},
      {"the desktop in OneDrive", CSIDL_DESKTOP, L"Desktop", L"%USERPROFILE%\\OneDrive\\Desktop", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUserValue(kShellFolders, c.name, c.value);
    const std::wstring expanded = platform::ExpandEnvironmentText(c.value);
    const bool existed = fs::exists(machine_.Host(expanded));
    wchar_t path[MAX_PATH] = {};
    Elevated(false);
    EXPECT_EQ(UserKnownFolderPath(c.csidl), expanded);
    if (existed) {
      ASSERT_EQ(UserFolderPathW(c.csidl, path), S_OK);
      EXPECT_EQ(std::wstring(path), expanded);
    }
    Elevated(true);
    if (c.taken) {
      EXPECT_EQ(UserKnownFolderPath(c.csidl), expanded);
      ASSERT_EQ(UserFolderPathW(c.csidl | CSIDL_FLAG_CREATE, path), S_OK);
      EXPECT_EQ(std::wstring(path), expanded);
      EXPECT_TRUE(fs::is_directory(machine_.Host(expanded)));
    } else {
      EXPECT_EQ(UserKnownFolderPath(c.csidl), std::nullopt);
      EXPECT_EQ(UserFolderPathW(c.csidl | CSIDL_FLAG_CREATE, path), E_FAIL);
      EXPECT_EQ(fs::exists(machine_.Host(expanded)), existed) << "nothing made where the value points";
    }
  }
  // Folders that are not the user's to move are the layer's answers.
  EXPECT_EQ(UserKnownFolderPath(CSIDL_COMMON_PROGRAMS), platform::KnownFolderPath(CSIDL_COMMON_PROGRAMS));
  EXPECT_EQ(UserKnownFolderPath(CSIDL_PROGRAM_FILES), L"C:\\Program Files");
}

// A folder whose owner, or the owner of a folder on its way below the
// drive's root, is another user's account is never the person's, whatever
// the person's rights there; one the person owns (the person's own folder
// redirected to D:) is. The judgement looks as the person, and leaves
// nothing where it looked.
TEST_F(UserFoldersTest, AnotherUsersFolderIsNeverThePersons) {
  machine_.Update([](nlohmann::json& j) {
    j["personal_folders"]["D:\\Redirect\\Other"] = "Other";
    j["personal_folders"]["D:\\Redirect\\User"] = "User";
    j["owners"]["C:\\Users\\User\\Shared"] = "Other";
  });
  for (const wchar_t* folder : {L"D:\\Redirect\\Other\\Desktop", L"D:\\Redirect\\User\\Desktop",
                                L"C:\\Users\\User\\Shared\\Desktop"}) {
    fs::create_directories(machine_.Host(folder));
  }
  machine_.WriteFile(L"D:\\Redirect\\Other\\Desktop\\notes.txt", "the other's notes");
  const struct {
    const char* what;
    const wchar_t* value;
    std::vector<std::string> why;  // the reasons it may be refused for (the first that holds is said); empty: taken
  } cases[] = {
      // Where the layer refuses the person's programs in another user's
      // folder, making files there fails first.
      {"another user's redirected desktop", L"D:\\Redirect\\Other\\Desktop",
       {"D:\\Redirect\\Other is another user's (Other)", "the person could not make files there"}},
      {"a missing folder in another user's", L"D:\\Redirect\\Other\\Roaming",
       {"D:\\Redirect\\Other is another user's (Other)", "the person could not make files there"}},
      {"a folder another user owns in the profile", L"C:\\Users\\User\\Shared\\Desktop",
       {"C:\\Users\\User\\Shared is another user's (Other)"}},
      {"the person's own redirected desktop", L"D:\\Redirect\\User\\Desktop", {}},
      {"the person's own profile", L"C:\\Users\\User\\Desktop", {}},
  };
  const racetest::Picture d_before = racetest::Take(machine_.Host(L"D:\\"));
  const racetest::Picture profile_before = racetest::Take(machine_.Host(L"C:\\Users\\User"));
  Elevated(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string why = WhyNotThePersonsFolder(c.value, L"C:\\Users\\User");
    if (c.why.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_TRUE(std::any_of(c.why.begin(), c.why.end(), [&](const std::string& w) { return why == w; })) << why;
    }
    SetUserValue(kShellFolders, L"Desktop", c.value);
    EXPECT_EQ(UserKnownFolderPath(CSIDL_DESKTOP).has_value(), c.why.empty());
  }
  EXPECT_EQ(racetest::Take(machine_.Host(L"D:\\")), d_before) << "nothing left where the judgement looked";
  EXPECT_EQ(racetest::Take(machine_.Host(L"C:\\Users\\User")), profile_before);
}

// A run with no person to act as (no linked token: UAC off, the built-in
// Administrator, SYSTEM) uses a folder of the person's only where only
// administrators can change it; with a person, the same folders are judged
// as the person could use them.
TEST_F(UserFoldersTest, ARunWithNoPersonToActAsUsesOnlyFoldersOnlyAdministratorsCanChange) {
  const struct {
    const char* what;
    const wchar_t* value;
    bool with_person;  // taken by an elevated run with a person to act as
    bool without;      // taken by one with none
  } cases[] = {
      {"the default place", L"%USERPROFILE%\\AppData\\Local\\Temp", true, false},
      {"another drive", L"D:\\Temp", true, false},
      {"a folder of D: only administrators can change", L"D:\\Admin", false, true},
      {"another profile", L"C:\\Users\\Other\\AppData\\Local\\Temp", false, false},
  };
  Elevated(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUserValue(L"Environment", L"TMP", c.value);
    SetUserValue(L"Environment", L"TEMP", c.value);
    machine_.Update([](nlohmann::json& j) { j["linked_token"] = true; });
    ForgetUserFolders();
    EXPECT_EQ(UserTempPath().empty(), !c.with_person);
    machine_.Update([](nlohmann::json& j) { j["linked_token"] = false; });
    ForgetUserFolders();
    EXPECT_EQ(UserTempPath().empty(), !c.without);
    if (!c.without && !c.with_person) continue;
    const std::string why = WhyNotThePersonsFolder(platform::ExpandEnvironmentText(c.value), L"C:\\Users\\User");
    EXPECT_EQ(why, c.without ? "" : "the run has no person to act as and users could change it");
  }
}

// Asked to make a missing folder the value names in another profile, an
// elevated run makes nothing there; a folder the shell gives no path for
// stays without one.
TEST_F(UserFoldersTest, NothingIsMadeWhereTheValuePoints) {
  SetUserValue(kShellFolders, L"AppData", L"C:\\Users\\Other\\Roaming");
  wchar_t path[MAX_PATH] = {};
  EXPECT_EQ(UserFolderPathW(CSIDL_APPDATA | CSIDL_FLAG_CREATE, path), E_FAIL);
  EXPECT_EQ(std::wstring(path), L"");
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Users\\Other\\Roaming")));

  machine_.Update([](nlohmann::json& j) { j["windows"]["shell_folders"] = {{"0", ""}}; });
  ForgetUserFolders();
  EXPECT_EQ(UserKnownFolderPath(CSIDL_DESKTOP), std::nullopt);
  EXPECT_EQ(UserFolderPathW(CSIDL_DESKTOP | CSIDL_FLAG_CREATE, path), E_FAIL);
}

// The profile is the machine's (its profile list): a profile an
// administrator moved to D: takes folders there.
TEST_F(UserFoldersTest, TheProfileComesFromTheMachinesProfileList) {
  EXPECT_EQ(PersonsProfileFolder(), L"C:\\Users\\User");
  const std::wstring entry =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + platform::RegistryUserSid();
  HKEY k = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(HKEY_LOCAL_MACHINE, entry.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                                      nullptr),
            ERROR_SUCCESS);
  const std::string bytes = platform::RegSzBytes(L"D:\\Users\\User");
  ASSERT_EQ(platform::RegSetValueExW(k, L"ProfileImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                     static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  platform::RegCloseKey(k);
  ForgetUserFolders();
  EXPECT_EQ(PersonsProfileFolder(), L"D:\\Users\\User");
  SetUserValue(L"Environment", L"TMP", L"D:\\Users\\User\\AppData\\Local\\Temp");
  EXPECT_EQ(UserTempPath(), L"D:\\Users\\User\\AppData\\Local\\Temp\\");
  // The profiles' folder holds no profile of this person's now.
  SetUserValue(L"Environment", L"TMP", L"C:\\Users\\User\\AppData\\Local\\Temp");
  EXPECT_EQ(UserTempPath(), L"");
}

// The walk takes the judged folders as its trusted roots: a user's value
// naming another profile's Temp or System32 makes nothing there the
// installer's own, so a link there is neither removed nor followed.
TEST_F(UserFoldersTest, TheWalkOwnsNothingWhereAValuePoints) {
  fs::create_directories(machine_.Host(L"C:\\Victim"));
  machine_.WriteFile(L"C:\\Victim\\canary", "canary");
  const std::wstring link = L"C:\\Users\\Other\\AppData\\Local\\Temp\\Morvane";
  fs::create_directory_symlink(machine_.Host(L"C:\\Victim"), machine_.Host(link));
  SetUserValue(L"Environment", L"TMP", L"C:\\Users\\Other\\AppData\\Local\\Temp");
  EXPECT_EQ(TrustedRootOf(link + L"\\Veltris"), L"C:\\");
  EXPECT_NE(ClearLinksOnPath(link + L"\\Veltris\\veltris_install.log"), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(fs::symlink_status(machine_.Host(link)).type(), fs::file_type::symlink);
  EXPECT_EQ(machine_.ReadFile(L"C:\\Victim\\canary"), "canary");
  SetUserValue(L"Environment", L"TMP", L"C:\\Windows\\System32");
  EXPECT_EQ(TrustedRootOf(L"C:\\Windows\\System32\\Morvane"), L"C:\\");

  Elevated(false);
  EXPECT_EQ(TrustedRootOf(L"C:\\Windows\\System32\\Morvane"), L"C:\\Windows\\System32")
      << "a run that is not elevated follows the value";
}

// A folder judged at the first ask and made a user's link afterwards (a
// user's program swapped the person's Temp for a link into another profile)
// is not followed by the walks that start at it: nothing is made, removed
// or written there.
TEST_F(UserFoldersTest, AFolderMadeALinkAfterItWasJudgedIsNotFollowed) {
  ASSERT_EQ(UserTempPath(), std::wstring(kOwnTemp) + L"\\");
  const std::wstring other = L"C:\\Users\\Other\\AppData\\Local\\Temp\\Morvane\\Veltris";
  machine_.WriteFile(other + L"\\canary", "canary");
  fs::rename(machine_.Host(kOwnTemp), machine_.Host(std::wstring(kOwnTemp) + L".away"));
  fs::create_directory_symlink(machine_.Host(L"C:\\Users\\Other\\AppData\\Local\\Temp"), machine_.Host(kOwnTemp));
  const std::wstring folder = std::wstring(kOwnTemp) + L"\\Morvane\\Veltris";
  EXPECT_EQ(ClearLinksOnPath(folder + L"\\veltris_install.log"), static_cast<DWORD>(ERROR_STOPPED_ON_SYMLINK));
  EXPECT_EQ(HoldPath(folder + L"\\veltris_install.log").error(), static_cast<DWORD>(ERROR_STOPPED_ON_SYMLINK));
  EXPECT_NE(CreateFolderTree(folder + L"\\install-resources"), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(fs::exists(machine_.Host(other + L"\\install-resources"))) << "nothing made in the other profile";
  EXPECT_EQ(machine_.ReadFile(other + L"\\canary"), "canary");
  EXPECT_TRUE(fs::is_symlink(machine_.Host(kOwnTemp))) << "the user's link stays";
}

// A run keeps the folder it took at its first ask: a user's program that
// points TEMP or the desktop elsewhere meanwhile changes nothing for it.
TEST_F(UserFoldersTest, ARunKeepsTheFoldersItTookFirst) {
  SetUserValue(L"Environment", L"TMP", L"%USERPROFILE%\\OneDrive\\Temp");
  SetUserValue(kShellFolders, L"Desktop", L"%USERPROFILE%\\OneDrive\\Desktop");
  ASSERT_EQ(UserTempPath(), L"C:\\Users\\User\\OneDrive\\Temp\\");
  wchar_t path[MAX_PATH] = {};
  ASSERT_EQ(UserFolderPathW(CSIDL_DESKTOP, path), S_OK);
  const std::string bytes = platform::RegSzBytes(L"C:\\Users\\Other\\Desktop");
  for (const auto& [key, name] : {std::pair{L"Environment", L"TMP"}, std::pair{kShellFolders, L"Desktop"}}) {
    HKEY k = nullptr;
    ASSERT_EQ(platform::RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                       static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    platform::RegCloseKey(k);
  }
  EXPECT_EQ(UserTempPath(), L"C:\\Users\\User\\OneDrive\\Temp\\");
  ASSERT_EQ(UserFolderPathW(CSIDL_DESKTOP | CSIDL_FLAG_CREATE, path), S_OK);
  EXPECT_EQ(std::wstring(path), L"C:\\Users\\User\\OneDrive\\Desktop");
}

}  // namespace
