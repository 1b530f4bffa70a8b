/*
 * Checks MultiInst, which turns a product word into the product's registry keys, install, data,
 * user and temporary folders, and component version texts, together with the path and version
 * helpers it uses. Each test runs on a TempMachine that simulates the registry, drives, elevation,
 * folder ownership and the running program's path. MultiInst reads these after Init, and some
 * values are read again on later calls, such as the data root, versions and the box VERSION file.
 * That is why tests change the registry or files between calls and expect the next answer to
 * follow. The dist-mode tests put a "dist_nb.dll" mark beside the program. When the mark is
 * accepted, the product key and data folder carry an MD5 hash of the install root. Whether an
 * elevated run accepts the mark depends on whether users could have put it there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hex_text.h"
#include "base/md5.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/env/product_paths.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "common/system/module_files.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/fresh_run.h"
#include "tests/support/product_paths.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::kAppKey;

// The product's HKLM/HKCU key in the normal layout. Several tests write values under it directly.
const wchar_t kProduct[] = L"SOFTWARE\\Morvane\\Veltris";
// The default install root when no InstallPath is registered.
const wchar_t kRoot[] = L"C:\\Program Files\\Morvane\\Veltris";
// Where the test program says it runs from: an application version folder.
const char kProgramPath[] = "C:\\Program Files\\Morvane\\Veltris\\Application\\3.0.87.0\\VeltrisInstaller.exe";

// Converts wide paths and texts to UTF-8 for gtest trace and failure messages.
std::string U8(const std::wstring& text) { return platform::WideToUtf8(text); }

// A machine with an extra D: drive, whose running program sits at program_path. MultiInst derives
// the repaired application version and the dist-mode mark's location from that path.
testsupport::MachineSetup DriveMachine(const std::string& program_path = kProgramPath) {
  testsupport::MachineSetup desc;
  testsupport::DriveSetup d;
  d.letter = 'D';
  desc.drives.push_back(d);
  desc.extra["program_path"] = program_path;
  return desc;
}

class MultiInstTest : public ::testing::Test {
 protected:
  // machine_ is declared before env_, so the simulated machine exists before any MultiInst call.
  MultiInstTest() : machine_(DriveMachine()) {}
  // A fresh product environment of this machine.
  MultiInst& Env() {
    // Init runs once per fixture instance. A second Init on the same object changes nothing, as
    // the install-root test shows.
    if (!env_.initialised()) env_.Init(L"Veltris");
    return env_;
  }
  // PathFileExistsW returns a BOOL, hence the comparison with FALSE.
  bool Exists(const std::wstring& path) { return platform::PathFileExistsW(path.c_str()) != FALSE; }

  testsupport::TempMachine machine_;
  MultiInst env_;
};

TEST_F(MultiInstTest, ComposesKeysAndFoldersOfTheNormalLayout) {
  MultiInst& env = Env();
  // No mark beside the default program path, so the normal layout applies.
  EXPECT_FALSE(env.dist_mode());
  EXPECT_EQ(env.product_key(), kProduct);
  EXPECT_EQ(env.box_key(), L"SOFTWARE\\VeltrisBox");
  EXPECT_EQ(env.product_word(), L"Veltris");
  EXPECT_EQ(env.InstallRoot(false), kRoot);
  // Passing false only computes the path: the root folder is not created.
  EXPECT_FALSE(Exists(kRoot));
  EXPECT_EQ(env.app_data_dir(), L"C:\\Users\\User\\AppData\\Roaming\\Morvane\\Veltris");
  EXPECT_EQ(env.default_box_dir(), L"C:\\Program Files\\VeltrisBox");
  EXPECT_EQ(env.EnvRegKey(), L"SOFTWARE\\Morvane\\Veltris\\Env");
  EXPECT_EQ(env.StoreSettingsRegKey(), L"SOFTWARE\\Morvane\\Veltris\\Settings\\VeltrisStore");

  // Kinds 8, 9 and 11 map to the product key plus a bare backslash with no folder name. Kinds 14,
  // -1 and 200 are unknown and give empty keys and folders.
  struct Case {
    ComponentKind kind;
    std::wstring reg_key;
    std::wstring folder;
  } cases[] = {
      {0, kProduct, L"Data"},
      {1, std::wstring(kProduct) + L"\\Veltris", L"Application"},
      {2, L"SOFTWARE\\VeltrisBox", L"VeltrisBox"},
      {3, std::wstring(kProduct) + L"\\Image", L"Image"},
      {4, std::wstring(kProduct) + L"\\ZelkRuntime", L"ZelkRuntime"},
      {5, std::wstring(kProduct) + L"\\MoGamer", L"MOGamer"},
      {6, std::wstring(kProduct) + L"\\VexoApplet", L"VexoApplet"},
      {7, std::wstring(kProduct) + L"\\HybridCloudRuntime", L"XPCLaunch"},
      {8, std::wstring(kProduct) + L"\\", L""},
      {11, std::wstring(kProduct) + L"\\", L""},
      {12, std::wstring(kProduct) + L"\\ZynEngine", L"ZynEngine"},
      {13, std::wstring(kProduct) + L"\\Knowledgebase", L"Knowledgebase"},
      {201, std::wstring(kProduct) + L"\\Orvil", L"Orvil"},
      {14, L"", L""},
      {-1, L"", L""},
      {200, L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env.ComponentRegKey(c.kind), c.reg_key) << c.kind;
    EXPECT_EQ(ComponentFolderName(c.kind), c.folder) << c.kind;
    // An unknown kind has no folder either.
    if (c.reg_key.empty()) {
      EXPECT_EQ(env.ComponentDir(c.kind, false), L"") << c.kind;
    } else if (c.kind != kComponentBox) {
      EXPECT_EQ(env.ComponentDir(c.kind, false), std::wstring(kRoot) + L"\\" + c.folder) << c.kind;
    }
  }
  // The reserved kinds end in a bare backslash.
  EXPECT_EQ(env.ComponentDir(9, false), std::wstring(kRoot) + L"\\");
}

TEST_F(MultiInstTest, FoldersAreMadeOnlyWhenAsked) {
  MultiInst& env = Env();
  // Computing the image folder with false leaves it absent. Asking again with true creates it and
  // returns the same path.
  const std::wstring image = env.ComponentDir(kComponentImage, false);
  EXPECT_FALSE(Exists(image));
  EXPECT_EQ(env.ComponentDir(kComponentImage, true), image);
  EXPECT_TRUE(Exists(image));

  const std::wstring data = L"C:\\Users\\User\\AppData\\Roaming\\Morvane\\Veltris";
  // Kind 0 points at the parent of the user data folder, kind 1 at the folder itself with a
  // trailing backslash, and unknown kinds 12 and -1 give empty results, even with true.
  EXPECT_EQ(env.UserDataDir(0, false), data + L"\\..");
  EXPECT_EQ(env.UserDataDir(1, false), data + L"\\");
  EXPECT_EQ(env.UserDataDir(4, false), data + L"\\db");
  EXPECT_EQ(env.UserDataDir(11, false), data + L"\\vm");
  EXPECT_EQ(env.UserDataDir(12, false), L"");
  EXPECT_EQ(env.UserDataDir(-1, true), L"");
  // The db folder was only computed, never made. Kind 9 with true creates its folder.
  EXPECT_FALSE(Exists(data + L"\\db"));
  EXPECT_EQ(env.UserDataDir(9, true), data + L"\\context_menu");
  EXPECT_TRUE(Exists(data + L"\\context_menu"));

  // An elevated run's own temporary folder lies in the system's temporary
  // folder of elevated runs, which only administrators can change; its logs
  // stay in the person's.
  const std::wstring system = L"C:\\Windows\\SystemTemp\\Morvane";
  // The machine starts elevated, so the company temp folder is under the system's elevated-run
  // temp folder.
  EXPECT_EQ(CompanyTempDir(), system);
  EXPECT_EQ(TempSubDir(0), system + L"\\Veltris\\");
  EXPECT_EQ(TempSubDir(2), system + L"\\Veltris\\install-resources");
  EXPECT_EQ(TempSubDir(1), system + L"\\Veltris\\resources\\tips");
  // TempSubDir creates the folder it returns, and in the elevated case that folder inherits the
  // admin-only protection.
  EXPECT_TRUE(Exists(system + L"\\Veltris\\install-resources"));
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(L"C:\\Windows\\SystemTemp"));
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange((system + L"\\Veltris\\install-resources").c_str()));
  // An unknown kind gives an empty path.
  EXPECT_EQ(TempSubDir(9), L"");
  const std::wstring temp = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane";
  EXPECT_EQ(ProductLogDir(), temp + L"\\Veltris");
  // The log folder stays in the user's temp folder, and computing it creates nothing.
  EXPECT_FALSE(Exists(temp));
  // A run that is not elevated keeps them in the person's.
  machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });
  EXPECT_EQ(CompanyTempDir(), temp);
  EXPECT_EQ(TempSubDir(0), temp + L"\\Veltris\\");
  EXPECT_EQ(TempSubDir(2), temp + L"\\Veltris\\install-resources");
  EXPECT_TRUE(Exists(temp + L"\\Veltris\\install-resources"));
  EXPECT_EQ(ProductLogDir(), temp + L"\\Veltris");
  // Elevation is restored for the rest of the test.
  machine_.Update([](nlohmann::json& j) { j["elevated"] = true; });

  // The data root comes from the registry on every call and is made unless
  // the caller only asks where it is.
  EXPECT_EQ(env.DataRoot(false), L"C:\\VeltrisData");
  EXPECT_FALSE(Exists(L"C:\\VeltrisData"));
  EXPECT_EQ(env.DataRoot(), L"C:\\VeltrisData");
  EXPECT_TRUE(Exists(L"C:\\VeltrisData"));
  // A registry value written after Init is seen at the next call: DataAppDir appends \app to the
  // new root and creates it.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kProduct, L"VeltrisData", L"D:\\VData"));
  EXPECT_EQ(env.DataAppDir(), L"D:\\VData\\app");
  EXPECT_TRUE(Exists(L"D:\\VData\\app"));
  EXPECT_EQ(env.DataRoot(), L"D:\\VData");
}

TEST_F(MultiInstTest, InstallRootComesFromTheRegistryAndIsReplaced) {
  // InstallPath is written before Init, so the first read already uses it.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kProduct, L"InstallPath", L"D:\\Games\\Veltris"));
  MultiInst& env = Env();
  EXPECT_EQ(env.InstallRoot(false), L"D:\\Games\\Veltris");
  EXPECT_EQ(env.ComponentDir(kComponentApplication, false), L"D:\\Games\\Veltris\\Application");
  // No application version is registered, so the version folder uses the default 1.0.0.0.
  EXPECT_EQ(env.ComponentVersionDir(kComponentApplication, false), L"D:\\Games\\Veltris\\Application\\1.0.0.0");

  // SetInstallRoot writes InstallPath under HKLM and returns whether that write succeeded.
  EXPECT_TRUE(env.SetInstallRoot(L"D:\\Other"));
  EXPECT_EQ(env.InstallRoot(false), L"D:\\Other");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProduct, L"InstallPath", L""), L"D:\\Other");
  // InstallRoot(true) creates the root folder it returns.
  EXPECT_EQ(env.InstallRoot(true), L"D:\\Other");
  EXPECT_TRUE(Exists(L"D:\\Other"));

  // Not elevated: the write fails, the root is replaced all the same.
  machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });
  // The false result reports only the failed HKLM write. The next read returns the new root, so
  // the in-memory root changes whether or not the write succeeds.
  EXPECT_FALSE(env.SetInstallRoot(L"D:\\Third"));
  EXPECT_EQ(env.InstallRoot(false), L"D:\\Third");
  // A second Init changes nothing.
  env.Init(L"Other");
  EXPECT_EQ(env.product_word(), L"Veltris");
  EXPECT_EQ(env.InstallRoot(false), L"D:\\Third");
}

TEST_F(MultiInstTest, InstallRootIsSafeToReadWhileAnotherThreadReplacesIt) {
  MultiInst& env = Env();
  machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });  // keep the writes cheap failures
  // Roots of 205, 305 and 4 characters, so a string read while another thread replaces it would
  // show up as a value equal to none of them.
  const std::vector<std::wstring> roots = {L"D:\\A" + std::wstring(200, L'a'), L"D:\\B" + std::wstring(300, L'b'),
                                           L"D:\\C"};
  std::atomic<bool> stop{false};
  std::set<std::wstring> seen_bad;
  std::thread writer([&] {
    // 300 replacements cycle through the three roots. The readers stop once the writer finishes.
    for (int i = 0; i < 300; ++i) env.SetInstallRoot(roots[i % roots.size()]);
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::wstring root = env.InstallRoot(false);
        const std::wstring dir = env.ComponentDir(kComponentImage, false);
        // A read must equal the initial root or one of the written ones. Any other value counts as
        // bad.
        bool known = root == kRoot;
        for (const auto& candidate : roots) known = known || root == candidate;
        // ComponentDir must also start with a drive prefix built from a whole root.
        if (!known || (dir.rfind(L"D:\\", 0) != 0 && dir.rfind(L"C:\\", 0) != 0)) ++bad;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(MultiInstTest, MainVersionPrefersTheUserRootUnlessItHoldsTheMark) {
  MultiInst& env = Env();
  // With nothing registered the main version is the default 1.0.0.0.
  EXPECT_EQ(env.MainVersion(), L"1.0.0.0");
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kProduct, L"Version", L"3.0.87.0"));
  EXPECT_EQ(env.MainVersion(), L"3.0.87.0");
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kProduct, L"Version", L"1.0.0.0"));
  EXPECT_EQ(env.MainVersion(), L"3.0.87.0");
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kProduct, L"Version", L"3.1.0.0"));
  // Any other HKCU version takes precedence over HKLM.
  EXPECT_EQ(env.MainVersion(), L"3.1.0.0");
  // An empty user text is returned as it is (no fallback for the main version).
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kProduct, L"Version", L""));
  EXPECT_EQ(env.MainVersion(), L"");

  // Components fall back to HKLM for an empty user text too.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", L"3.0.90.0"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAppKey, L"Version", L""));
  EXPECT_EQ(env.ComponentRegVersion(kComponentApplication), L"3.0.90.0");
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAppKey, L"Version", L"3.0.91.0"));
  EXPECT_EQ(env.ComponentRegVersion(kComponentApplication), L"3.0.91.0");
  // ComponentVersion gives the same answer as the registry read here, since the application has no
  // file-based version.
  EXPECT_EQ(env.ComponentVersion(kComponentApplication), L"3.0.91.0");
  // The image key holds no version in either root, so the default comes back.
  EXPECT_EQ(env.ComponentRegVersion(kComponentImage), L"1.0.0.0");
}

// A "Version" text names a version folder, and any program of the user can
// write the HKCU one: a text that is not four groups of digits counts as
// absent, in either root, for every version read.
TEST_F(MultiInstTest, VersionTextsThatAreNoVersionCountAsAbsent) {
  MultiInst& env = Env();
  // Traversal paths, wrong group counts, extra spaces or signs, separators, a non-ASCII digit and
  // a drive path. None may name a version folder.
  const wchar_t* const not_versions[] = {
      L"..\\..\\..\\..\\Users\\User\\AppData\\Local\\evil",
      L"..\\..\\..\\..\\Windows\\System32\\x",
      L"abc",
      L"3.0.87",
      L"3.0.87.0.1",
      L"3.0.87.0\\..\\..\\x",
      L"3.0.87.0/x",
      L"3.0.87.0 ",
      L" 3.0.87.0",
      L"+3.0.87.0",
      L"3.-1.87.0",
      L"3..87.0",
      L"\uFF13.0.87.0",  // a full-width digit
      L"C:\\x",
  };
  const std::wstring image_key = std::wstring(kProduct) + L"\\Image";
  const std::wstring box_key = L"SOFTWARE\\VeltrisBox";
  for (const wchar_t* text : not_versions) {
    SCOPED_TRACE(U8(text));
    // Each pass writes the bad text to HKCU and a good version to HKLM under all four keys,
    // including the box key.
    for (const std::wstring& key : {std::wstring(kProduct), std::wstring(kAppKey), image_key, box_key}) {
      ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, L"Version", text));
      ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, key, L"Version", L"3.0.87.0"));
    }
    // The bad HKCU text is ignored and HKLM's good version wins, for the main version and for each
    // component kind.
    EXPECT_EQ(env.MainVersion(), L"3.0.87.0");
    EXPECT_EQ(env.ComponentRegVersion(kComponentApplication), L"3.0.87.0");
    EXPECT_EQ(env.ComponentRegVersion(kComponentImage), L"3.0.87.0");
    EXPECT_EQ(env.ComponentRegVersion(kComponentBox), L"3.0.87.0");
    EXPECT_EQ(env.ComponentVersionDir(kComponentApplication, false), std::wstring(kRoot) + L"\\Application\\3.0.87.0");
    // Nor is one taken from HKLM: then the default.
    for (const std::wstring& key : {std::wstring(kProduct), std::wstring(kAppKey), image_key}) {
      ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, key, L"Version", text));
    }
    EXPECT_EQ(env.MainVersion(), L"1.0.0.0");
    EXPECT_EQ(env.ComponentRegVersion(kComponentApplication), L"1.0.0.0");
    EXPECT_EQ(env.ComponentRegVersion(kComponentImage), L"1.0.0.0");
    // Asking with true creates only the default version folder, never one named by the bad text.
    EXPECT_EQ(env.ComponentVersionDir(kComponentImage, true), std::wstring(kRoot) + L"\\Image\\1.0.0.0");
  }
  // No folder named by a traversal text was created anywhere along the way.
  EXPECT_FALSE(Exists(L"C:\\Windows\\System32\\x"));
  EXPECT_FALSE(Exists(L"C:\\Users\\User\\AppData\\Local\\evil"));

  const struct {
    const wchar_t* text;
    bool version;
  } cases[] = {{L"3.0.87.0", true}, {L"0.0.0.0", true},      {L"10.200.3000.40000", true}, {L"1.0.0.0", true},
               {L"", false},        {L"3.0.87.0.", false},  {L".3.0.87.0", false},        {L"a.b.c.d", false},
               {L"3.0.87.0\\", false}, {L"3.0.87.0\n", false}, {L"1.2.3.4x", false}};
  // The accepted form is exactly four dot-separated groups of ASCII digits. Empty groups, extra
  // dots, trailing separators or newlines, and letters fail.
  for (const auto& c : cases) EXPECT_EQ(IsFourPartVersion(c.text), c.version) << U8(c.text);
}

// A version folder reached through a link a user could have made (the
// install root on a drive any user can write, before the install takes it
// over) is no version folder of ours: it is not given out, and nothing is
// made through the link.
TEST_F(MultiInstTest, AVersionFolderBehindAUsersLinkIsNotGivenOut) {
  MultiInst& env = Env();
  // Moving the install root to D: puts it on the drive where the test can put links in its place.
  ASSERT_TRUE(env.SetInstallRoot(L"D:\\Veltris"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", L"3.0.87.0"));
  // Both program files sit in a folder of the user's, so a followed link would make the
  // application look installed.
  machine_.WriteFile(L"C:\\Users\\User\\evil\\3.0.87.0\\VeltrisStore.exe", "the user's");
  machine_.WriteFile(L"C:\\Users\\User\\evil\\3.0.87.0\\Veltris.exe", "the user's");
  std::filesystem::create_directories(machine_.Host(L"D:\\Veltris"));
  // Two placements: either the whole Application folder is a link, or only its version folder is.
  for (const wchar_t* link : {L"D:\\Veltris\\Application", L"D:\\Veltris\\Application\\3.0.87.0"}) {
    SCOPED_TRACE(U8(link));
    const bool whole = std::wstring(link).ends_with(L"Application");
    // Each pass starts from a clean Application folder. For the inner link the folder itself must
    // exist first.
    std::filesystem::remove_all(machine_.Host(L"D:\\Veltris\\Application"));
    if (!whole) std::filesystem::create_directories(machine_.Host(L"D:\\Veltris\\Application"));
    std::filesystem::create_directory_symlink(
        machine_.Host(whole ? L"C:\\Users\\User\\evil" : L"C:\\Users\\User\\evil\\3.0.87.0"),
        machine_.Host(link));
    // With false and with true alike no path is given out, and nothing is created through the
    // link.
    EXPECT_EQ(env.ComponentVersionDir(kComponentApplication, false), L"");
    EXPECT_EQ(env.ComponentVersionDir(kComponentApplication, true), L"");
    // The box stays in its default folder rather than being looked for behind the link.
    EXPECT_EQ(env.ComponentDir(kComponentBox, false), L"C:\\Program Files\\VeltrisBox");
    // The link itself is left in place.
    EXPECT_TRUE(std::filesystem::is_symlink(machine_.Host(link)));
  }
  // Its own folder there is.
  std::filesystem::remove(machine_.Host(L"D:\\Veltris\\Application\\3.0.87.0"));
  std::filesystem::create_directories(machine_.Host(L"D:\\Veltris\\Application\\3.0.87.0"));
  EXPECT_EQ(env.ComponentVersionDir(kComponentApplication, false), L"D:\\Veltris\\Application\\3.0.87.0");
  // The user's file behind the former link is untouched.
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\User\\evil\\3.0.87.0\\VeltrisStore.exe"), "the user's");
}

TEST_F(MultiInstTest, SetMainVersionWritesBothRootsAndVerifies) {
  MultiInst& env = Env();
  // SetMainVersion writes the version under both HKLM and HKCU, then reads it back.
  EXPECT_TRUE(env.SetMainVersion(L"3.0.88.0"));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProduct, L"Version", L""), L"3.0.88.0");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kProduct, L"Version", L""), L"3.0.88.0");
  EXPECT_EQ(env.MainVersion(), L"3.0.88.0");

  // Writing the mark itself reads back the machine's other version: every
  // attempt fails.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kProduct, L"Version", L"1.0.0.0"));
  machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });
  EXPECT_FALSE(env.SetMainVersion(L"1.0.0.0"));
  // The earlier HKLM version remains the answer.
  EXPECT_EQ(env.MainVersion(), L"3.0.88.0");
}

TEST_F(MultiInstTest, VersionFoldersFollowTheirKinds) {
  MultiInst& env = Env();
  // Versions are spread over both roots, each under its component's key.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAppKey, L"Version", L"3.0.87.0"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, std::wstring(kProduct) + L"\\Image", L"Version", L"2.5.0.0"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, std::wstring(kProduct) + L"\\ZelkRuntime", L"Version", L"1.2.0.0"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, std::wstring(kProduct) + L"\\Orvil", L"Version", L"0.9.0.0"));
  const std::wstring root = kRoot;
  EXPECT_EQ(env.ComponentVersionDir(1, false), root + L"\\Application\\3.0.87.0");
  EXPECT_EQ(env.ComponentVersionDir(3, false), root + L"\\Image\\2.5.0.0");
  EXPECT_EQ(env.ComponentVersionDir(4, false), root + L"\\ZelkRuntime\\1.2.0.0");
  // VexoApplet has no registered version and uses the default 1.0.0.0.
  EXPECT_EQ(env.ComponentVersionDir(6, false), root + L"\\VexoApplet\\1.0.0.0");
  EXPECT_EQ(env.ComponentVersionDir(201, false), root + L"\\Orvil\\0.9.0.0");
  // Kind 5's folder has no version subfolder, so its version folder is the component folder
  // itself.
  EXPECT_EQ(env.ComponentVersionDir(5, false), root + L"\\MOGamer");
  // The box's version folder is its box folder.
  EXPECT_EQ(env.ComponentVersionDir(2, false), L"C:\\Program Files\\VeltrisBox");
  // Kinds 8, 12 and 0 have no version folder, and true creates nothing for them.
  EXPECT_EQ(env.ComponentVersionDir(8, true), L"");
  EXPECT_EQ(env.ComponentVersionDir(12, false), L"");
  EXPECT_EQ(env.ComponentVersionDir(0, false), L"");
  EXPECT_FALSE(Exists(root + L"\\Image\\2.5.0.0"));
  // Asking with true creates the version folder.
  EXPECT_EQ(env.ComponentVersionDir(3, true), root + L"\\Image\\2.5.0.0");
  EXPECT_TRUE(Exists(root + L"\\Image\\2.5.0.0"));
}

TEST_F(MultiInstTest, BoxLivesInTheApplicationWhenItShipsOne) {
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAppKey, L"Version", L"3.0.87.0"));
  // The box key's own registry version, used while the application ships no box.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VeltrisBox", L"Version", L"7.7.7.7"));
  const std::wstring app_box = std::wstring(kRoot) + L"\\Application\\3.0.87.0\\VeltrisBox";
  {
    // This first instance is initialised before BrixSVC.exe exists, so the box keeps its default
    // folder.
    MultiInst env;
    env.Init(L"Veltris");
    EXPECT_EQ(env.ComponentDir(kComponentBox, false), L"C:\\Program Files\\VeltrisBox");
    EXPECT_EQ(env.box_version(), L"");
    EXPECT_EQ(env.ComponentVersion(kComponentBox), L"7.7.7.7");  // the box key's registry version
    // A VERSION file that appears later is read at the next ask.
    machine_.WriteFile(app_box + L"\\VERSION", "5.0.1.2");
    // A VERSION file in the application's box folder is read at each ask, without a new Init.
    EXPECT_EQ(env.ComponentVersion(kComponentBox), L"5.0.1.2");
  }
  // With BrixSVC.exe in the application version folder's box folder, a newly initialised MultiInst
  // places the box there.
  machine_.WriteFile(app_box + L"\\BrixSVC.exe", "x");
  machine_.WriteFile(app_box + L"\\VERSION", "2.0.1.5\r\n");
  MultiInst env;
  env.Init(L"Veltris");
  EXPECT_EQ(env.ComponentDir(kComponentBox, false), app_box);
  EXPECT_EQ(env.ComponentVersionDir(kComponentBox, false), app_box);
  // The VERSION file is read in text mode, so CRLF becomes LF, and the result is not trimmed.
  EXPECT_EQ(env.box_version(), L"2.0.1.5\n");  // nothing is trimmed
  EXPECT_EQ(env.ComponentVersion(kComponentBox), L"2.0.1.5\n");
}

TEST_F(MultiInstTest, SettingsWithTheirRootsAndDefaults) {
  MultiInst& env = Env();
  // Clears cached run answers so the free functions used below work from the freshly initialised
  // singleton.
  testsupport::ForgetRunAnswers();
  MultiInst::Instance().Init(L"Veltris");
  // ChannelId defaults to 2000 when no QWORD is registered.
  EXPECT_EQ(env.ChannelId(), 2000);
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                      nullptr),
            ERROR_SUCCESS);
  const DWORD dword = 2001;
  ASSERT_EQ(platform::RegSetValueExW(key, L"ChannelId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4),
            ERROR_SUCCESS);
  platform::RegCloseKey(key);
  EXPECT_EQ(env.ChannelId(), 2000);  // a REG_DWORD reads as the default
  // Only a QWORD value is read.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProduct, L"ChannelId", 2002));
  EXPECT_EQ(env.ChannelId(), 2002);

  EXPECT_EQ(GetClientType(), -1);
  // HKCU's all-bits-set QWORD counts as unset, so HKLM's 5 is returned.
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kProduct, L"ClientType", static_cast<std::uint64_t>(-1)));
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProduct, L"ClientType", 5));
  EXPECT_EQ(GetClientType(), 5);
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kProduct, L"ClientType", 3));
  // A set HKCU value wins over HKLM.
  EXPECT_EQ(GetClientType(), 3);
  // SetClientType writes both roots. The int -7 is stored as a 64-bit QWORD, as the next checks
  // read it.
  EXPECT_TRUE(SetClientType(-7));
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProduct, L"ClientType", 0), 0xFFFFFFFFFFFFFFF9ull);  // sign-extended
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kProduct, L"ClientType", 0), 0xFFFFFFFFFFFFFFF9ull);
  EXPECT_EQ(GetClientType(), -7);

  EXPECT_FALSE(env.IsApiDebugMode());
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProduct, L"api_debug_mode", 1));
  // HKLM's 1 turns debug mode on.
  EXPECT_TRUE(env.IsApiDebugMode());
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kProduct, L"api_debug_mode", 0));
  EXPECT_TRUE(env.IsApiDebugMode());  // HKCU not 1: HKLM decides

  // The UTF-8 argument is stored as a UTF-16 registry string.
  EXPECT_TRUE(env.SetExperimentId("exp-\xE4\xB8\xAD"));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProduct, L"ExperimentId", L""), L"exp-\u4e2d");

  EXPECT_EQ(GetAppStoreLaunchTime(), 0u);
  // The launch time is read from the application key in HKCU.
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kAppKey, L"AppStoreLaunchTime", 1700000000));
  EXPECT_EQ(GetAppStoreLaunchTime(), 1700000000u);

  // Not elevated: the HKLM write fails and HKCU is left alone.
  machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });
  // The failed HKLM write makes the call return false, and HKCU is not written either, so -7
  // stays.
  EXPECT_FALSE(SetClientType(9));
  EXPECT_EQ(GetClientType(), -7);
  EXPECT_FALSE(env.SetExperimentId("x"));
}

TEST_F(MultiInstTest, EnvValuesFallBackToTheUserRoot) {
  testsupport::ForgetRunAnswers();
  MultiInst::Instance().Init(L"Veltris");
  const std::wstring env_key = std::wstring(kProduct) + L"\\Env";
  EXPECT_EQ(ReadEnvValue(L"VWiDioa"), "");
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env_key, L"VWiDioa", L"DEFAULT_VALUE"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, env_key, L"VWiDioa", L"DEFAULT_VALUE"));
  // The literal DEFAULT_VALUE counts as absent in both roots, so the result is empty.
  EXPECT_EQ(ReadEnvValue(L"VWiDioa"), "");
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, env_key, L"VWiDioa", L"user-text"));
  // With HKLM holding only the placeholder, the HKCU text is returned.
  EXPECT_EQ(ReadEnvValue(L"VWiDioa"), "user-text");
  // Index 1 of ReadOaidValue reads the same value as ReadEnvValue(L"VWiDioa").
  EXPECT_EQ(ReadOaidValue(1), "user-text");
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env_key, L"VWiDioa", L""));
  // An empty HKLM text falls back to HKCU.
  EXPECT_EQ(ReadOaidValue(1), "user-text");
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env_key, L"VWiDioa", L"machine-text"));
  // A real HKLM text takes precedence over HKCU.
  EXPECT_EQ(ReadOaidValue(1), "machine-text");

  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env_key, L"VPoDioa", L"2"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, env_key, L"VMoDioa", L"3"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env_key, L"VOPoDioa", L"4"));
  // Indices 2 to 4 read other value names from whichever root holds them. Indices 0 and 5 are out
  // of range and give empty.
  EXPECT_EQ(ReadOaidValue(2), "2");
  EXPECT_EQ(ReadOaidValue(3), "3");
  EXPECT_EQ(ReadOaidValue(4), "4");
  EXPECT_EQ(ReadOaidValue(0), "");
  EXPECT_EQ(ReadOaidValue(5), "");

  EXPECT_EQ(ReadMsSdkDownRet(), "");
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env_key, L"MsSdkDownRet", L"ok \u00e9"));
  // The registry's UTF-16 text is returned as UTF-8.
  EXPECT_EQ(ReadMsSdkDownRet(), "ok \xC3\xA9");
}

TEST_F(MultiInstTest, ImageTypeFromTheDiskFiles) {
  MultiInst& env = Env();
  const std::wstring image = std::wstring(kRoot) + L"\\Image\\";
  struct Case {
    std::vector<const wchar_t*> files;
    int expected;
  } cases[] = {
      {{}, -1},
      {{L"data.vdi"}, 0},
      {{L"system.vdi", L"data.vdi"}, 0},
      {{L"data.vhd"}, 2},
      {{L"system.vhd"}, 1},
      {{L"system.vhd", L"data.vhd"}, 3},
      {{L"data.vdi", L"system.vhd"}, 1},
  };
  // Each case first deletes all four disk files, so only the listed ones exist.
  for (const auto& c : cases) {
    for (const wchar_t* name : {L"data.vhd", L"system.vhd", L"data.vdi", L"system.vdi"}) {
      platform::DeleteFileW((image + name).c_str());
    }
    for (const wchar_t* name : c.files) machine_.WriteFile(image + name, "disk");
    // With data.vdi and system.vhd the result is 1, the same as system.vhd alone, so that pair is
    // decided by the vhd file.
    EXPECT_EQ(env.ImageType(), c.expected) << c.files.size();
  }
}

TEST_F(MultiInstTest, ApplicationVersionIsRepairedFromTheRunningProgram) {
  MultiInst& env = Env();
  EXPECT_FALSE(env.IsApplicationInstalled());
  // The running program's folder name was written to both roots.
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", L""), L"3.0.87.0");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kAppKey, L"Version", L""), L"3.0.87.0");
  EXPECT_EQ(env.ComponentVersion(kComponentApplication), L"3.0.87.0");

  const std::wstring dir = std::wstring(kRoot) + L"\\Application\\3.0.87.0\\";
  // Installed needs both program files in the version folder. Either one alone gives false.
  machine_.WriteFile(dir + L"VeltrisStore.exe", "x");
  EXPECT_FALSE(env.IsApplicationInstalled());
  machine_.WriteFile(dir + L"Veltris.exe", "x");
  EXPECT_TRUE(env.IsApplicationInstalled());
  platform::DeleteFileW((dir + L"VeltrisStore.exe").c_str());
  EXPECT_FALSE(env.IsApplicationInstalled());
}

TEST(MultiInstHelpers, FileHeadIsTheFirst31BytesInTextMode) {
  testsupport::TempMachine machine;
  machine.WriteFile(L"C:\\v\\crlf", "2.0.1.5\r\n");
  machine.WriteFile(L"C:\\v\\long", std::string(40, '7'));
  machine.WriteFile(L"C:\\v\\nul", std::string("1.2\0junk", 8));
  machine.WriteFile(L"C:\\v\\lines", std::string(20, 'a') + "\r\n" + std::string(20, 'b'));
  machine.WriteFile(L"C:\\v\\utf8", "\xE4\xB8\xAD.1");
  // CRLF becomes LF.
  EXPECT_EQ(ReadFileHead(L"C:\\v\\crlf"), L"2.0.1.5\n");
  // At most 31 characters are returned.
  EXPECT_EQ(ReadFileHead(L"C:\\v\\long"), std::wstring(31, L'7'));
  // Reading stops at the first NUL.
  EXPECT_EQ(ReadFileHead(L"C:\\v\\nul"), L"1.2");
  // The CRLF collapses to one LF before the limit counts, so the result is 20 + 1 + 10 = 31
  // characters.
  EXPECT_EQ(ReadFileHead(L"C:\\v\\lines"), std::wstring(20, L'a') + L"\n" + std::wstring(10, L'b'));
  // The file's UTF-8 bytes are decoded to UTF-16.
  EXPECT_EQ(ReadFileHead(L"C:\\v\\utf8"), L"\u4e2d.1");
  // A missing file and a folder both give an empty text.
  EXPECT_EQ(ReadFileHead(L"C:\\v\\missing"), L"");
  EXPECT_EQ(ReadFileHead(L"C:\\v"), L"");
}

TEST(MultiInstHelpers, InstallRootOfAModuleFolder) {
  // Stripped: Application\<version> (any case), a trailing Application folder, or a folder whose
  // name starts with four numbers. A three-part version is kept as it is.
  const std::pair<std::wstring, std::wstring> roots[] = {
      {L"D:\\Apps\\Veltris\\Application\\1.2.3.4", L"D:\\Apps\\Veltris"},
      {L"D:\\Apps\\Veltris\\application\\1.2.3.4", L"D:\\Apps\\Veltris"},
      {L"D:\\Apps\\Veltris\\Application", L"D:\\Apps\\Veltris"},
      {L"D:\\Apps\\Veltris\\1.2.3.4-beta", L"D:\\Apps\\Veltris"},  // begins with four numbers
      {L"D:\\Apps\\Veltris\\1.2.3", L"D:\\Apps\\Veltris\\1.2.3"},
      {L"D:\\Downloads", L"D:\\Downloads"},
      {L"D:\\Apps\\Application\\\\1.0.0.0", L"D:\\Apps"},
  };
  for (const auto& [folder, root] : roots) EXPECT_EQ(InstallRootFromModuleDir(folder), root) << U8(folder);

  const std::pair<std::wstring, std::wstring> normal[] = {
      {L"", L""},
      {L"D:\\Apps\\Veltris", L"D:\\Apps\\Veltris"},
      {L"\\\\?\\D:\\Apps\\Veltris", L"D:\\Apps\\Veltris"},
      {L"\\\\.\\D:\\Apps", L"D:\\Apps"},
      {L"D:/Apps/./x/../Veltris", L"D:\\Apps\\Veltris"},
      {L"D:\\Apps\\\\Veltris\\", L"D:\\Apps\\Veltris\\"},
      {L"D:\\..\\Apps", L"D:\\Apps"},
  };
  for (const auto& [path, expected] : normal) EXPECT_EQ(NormalizeDevicePath(path), expected) << U8(path);

  // Exactly one separator goes between the parts.
  EXPECT_EQ(AppendPath(L"C:\\a", L"b"), L"C:\\a\\b");
  EXPECT_EQ(AppendPath(L"C:\\a\\", L"b"), L"C:\\a\\b");
  // An empty base gives the child alone, and an absolute child replaces the base.
  EXPECT_EQ(AppendPath(L"", L"b"), L"b");
  EXPECT_EQ(AppendPath(L"C:\\a", L"D:\\b"), L"D:\\b");
  EXPECT_EQ(AppendVersionFile(L"C:\\box"), L"C:\\box\\VERSION");
}

TEST(MultiInstHelpers, KnownFolderFallsBackWhenTheShellGivesNone) {
  testsupport::MachineSetup desc;
  // The simulated shell returns an empty path for the common start menu.
  desc.extra["windows"]["shell_folders"][std::to_string(CSIDL_COMMON_STARTMENU)] = "";
  testsupport::TempMachine machine(desc);
  // An empty shell answer yields the caller's fallback, while a folder the shell knows is returned
  // as is.
  EXPECT_EQ(GetKnownFolderPath(CSIDL_COMMON_STARTMENU, L"C:\\Fallback"), L"C:\\Fallback");
  EXPECT_EQ(GetKnownFolderPath(CSIDL_PROGRAM_FILES, L"C:\\Fallback"), L"C:\\Program Files");
}

// Dist mode: "dist_nb.dll" beside the program makes a separate copy.
class DistModeTest : public ::testing::TestWithParam<bool> {};

// A separate copy lies in an install folder of its own that only
// administrators can change, as an administrator's install makes it.
testsupport::MachineSetup SeparateCopyMachine() {
  // The program runs from an Application\<version> folder under D:\Apps\Veltris, which is
  // admin-only and owned by Administrators. These are the conditions under which an elevated run
  // takes the mark.
  testsupport::MachineSetup desc = DriveMachine("D:\\Apps\\Veltris\\Application\\1.2.3.4\\VeltrisInstaller.exe");
  desc.extra["admin_only_folders"] = {"D:\\Apps\\Veltris"};
  desc.extra["owners"] = {{"D:\\Apps\\Veltris", "Administrators"}};
  return desc;
}

TEST_P(DistModeTest, ProductKeyAndDataFolderCarryTheHashOfTheInstallRoot) {
  testsupport::TempMachine machine(SeparateCopyMachine());
  // The parameter places the mark as a folder or as an empty file. Either form counts.
  if (GetParam()) {
    ASSERT_TRUE(platform::SHCreateDirectoryExW(nullptr, L"D:\\Apps\\Veltris\\Application\\1.2.3.4\\dist_nb.dll",
                                               nullptr) == ERROR_SUCCESS);
  } else {
    machine.WriteFile(L"D:\\Apps\\Veltris\\Application\\1.2.3.4\\dist_nb.dll", "");
  }
  // The hash input is the lower-cased install root as UTF-16LE bytes. Its MD5 in hex is 32
  // characters.
  const std::string utf16 = platform::WideToUtf16LeBytes(L"d:\\apps\\veltris");
  const std::wstring hash = Utf8ToWide(Md5Hex(utf16));
  ASSERT_EQ(hash.size(), 32u);
  MultiInst env;
  env.Init(L"Veltris");
  EXPECT_TRUE(env.dist_mode());
  EXPECT_EQ(env.product_key(), L"SOFTWARE\\Morvane\\Veltris_" + hash);
  EXPECT_EQ(env.app_data_dir(), L"C:\\Users\\User\\AppData\\Roaming\\Morvane\\Veltris_" + hash);
  // The box key carries no hash.
  EXPECT_EQ(env.box_key(), L"SOFTWARE\\VeltrisBox");
  // InstallRoot still returns the default root, not the folder the program runs from.
  EXPECT_EQ(env.InstallRoot(false), kRoot);
  // Component keys and the Env key hang under the hashed product key.
  EXPECT_EQ(env.ComponentRegKey(kComponentApplication), L"SOFTWARE\\Morvane\\Veltris_" + hash + L"\\Veltris");
  EXPECT_EQ(env.EnvRegKey(), L"SOFTWARE\\Morvane\\Veltris_" + hash + L"\\Env");
}

// Runs the hashed-key test once with the mark as a folder and once as a file.
INSTANTIATE_TEST_SUITE_P(FileOrFolder, DistModeTest, ::testing::Bool());

// The mark switches the product key: an elevated run takes it only from a
// folder users cannot put it in; elsewhere (the user's Downloads, a folder
// users can write, one a user owns, an admin-only folder reached through a
// user's link) the normal layout, said once in the log. A run that is not
// elevated takes it wherever it lies.
TEST(DistModeTest, AnElevatedRunTakesTheMarkOnlyWhereUsersCannotPutIt) {
  const struct {
    const char* what;
    std::string program;
    nlohmann::json admin_only;
    nlohmann::json owners;
    bool elevated_dist;
    // Setting link_to makes the program's install root a symlink into an admin-only folder
    // elsewhere.
    std::wstring link_to = L"";  // "D:\Apps\Veltris" is a link to this folder, when set
  } cases[] = {
      {"the user's Downloads", "C:\\Users\\User\\Downloads\\VeltrisInstaller.exe", nlohmann::json::array(),
       nlohmann::json::object(), false},
      {"a folder users can write", "D:\\Apps\\Veltris\\Application\\1.2.3.4\\VeltrisInstaller.exe",
       nlohmann::json::array(), nlohmann::json::object(), false},
      {"an admin-only folder a user owns", "D:\\Apps\\Veltris\\Application\\1.2.3.4\\VeltrisInstaller.exe",
       {"D:\\Apps\\Veltris"}, {{"D:\\Apps\\Veltris", "User"}}, false},
      {"an admin-only install folder of its own", "D:\\Apps\\Veltris\\Application\\1.2.3.4\\VeltrisInstaller.exe",
       {"D:\\Apps\\Veltris"}, {{"D:\\Apps\\Veltris", "Administrators"}}, true},
      {"an admin-only folder reached through a user's link",
       "D:\\Apps\\Veltris\\Application\\1.2.3.4\\VeltrisInstaller.exe", {"D:\\Secure"},
       {{"D:\\Secure", "Administrators"}}, false, L"D:\\Secure\\Veltris"},
  };
  // Each case gets its own machine with its own ownership and admin-only settings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::MachineSetup desc = DriveMachine(c.program);
    desc.extra["admin_only_folders"] = c.admin_only;
    desc.extra["owners"] = c.owners;
    testsupport::TempMachine machine(desc);
    // The link is made before the mark is written, so the mark lands in the folder behind the
    // link.
    if (!c.link_to.empty()) {
      std::filesystem::create_directories(machine.Host(c.link_to));
      std::filesystem::create_directories(machine.Host(L"D:\\Apps"));
      std::filesystem::create_directory_symlink(machine.Host(c.link_to), machine.Host(L"D:\\Apps\\Veltris"));
      // The admin-only check passes through the link. The refusal expected for this case therefore
      // cannot come from that check alone.
      ASSERT_TRUE(platform::OnlyAdministratorsCanChange(L"D:\\Apps\\Veltris"));
    }
    const std::wstring program = Utf8ToWide(c.program);
    // The mark is placed beside the program, in its own folder.
    machine.WriteFile(program.substr(0, program.rfind(L'\\')) + L"\\dist_nb.dll", "");
    // Each elevation state gets a new MultiInst, because Init reads elevation when it decides the
    // mode.
    for (const bool elevated : {true, false}) {
      machine.Update([elevated](nlohmann::json& j) { j["elevated"] = elevated; });
      MultiInst env;
      env.Init(L"Veltris");
      // Without elevation the mark is always taken. Elevated, only the admin-only folder owned by
      // Administrators takes it.
      const bool dist = !elevated || c.elevated_dist;
      EXPECT_EQ(env.dist_mode(), dist) << "elevated " << elevated;
      // The normal product key appears exactly when dist mode is off.
      EXPECT_EQ(env.product_key() == kProduct, !dist) << "elevated " << elevated;
    }
  }
}

TEST(DistModeTest, WithoutTheMarkerTheKeyIsPlain) {
  testsupport::TempMachine machine(DriveMachine("D:\\Apps\\Veltris\\Application\\1.2.3.4\\VeltrisInstaller.exe"));
  machine.WriteFile(L"D:\\Apps\\Veltris\\Application\\dist_nb.dll", "");  // not beside the program
  MultiInst env;
  env.Init(L"Veltris");
  // The mark one folder above the program is not seen, so the key stays the normal one.
  EXPECT_FALSE(env.dist_mode());
  EXPECT_EQ(env.product_key(), kProduct);
}

}  // namespace
