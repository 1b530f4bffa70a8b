/*
 * Tests named-mutex helpers, installer mutexes, registry marks and the user locale, mostly on a
 * staged test machine. Creating a named mutex reports whether it already existed, and only a
 * handle the helpers created themselves is recorded for a later release. Other installers run as
 * peer processes that print what they found on their first output line and keep their mutex while
 * alive. Kernel-object listings confirm which names exist and under which namespace prefix.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/env/registry_mark.h"
#include "common/process/named_mutex.h"
#include "common/system/user_locale.h"
#include "platform/handles.h"
#include "platform/kernel_objects.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

// Another installer process that took its mutex; what it found.
std::unique_ptr<SpawnedPeer> StartInstaller(const std::vector<std::string>& args, std::string* found) {
  // Returned to the caller so the peer and its mutex stay alive until the pointer is dropped or
  // the peer is killed.
  auto peer = std::make_unique<SpawnedPeer>(BuiltProgram("tests/installer_mutex_peer"), args);
  EXPECT_TRUE(peer->started());
  *found = peer->ReadLine().value_or("<no answer>");
  return peer;
}

bool Listed(const std::string& full_name) {
  // Matches the exact full name, including its Global or Local prefix, and only objects of kind
  // mutex.
  for (const auto& entry : platform::ListKernelObjects()) {
    if (entry.kind == "mutex" && entry.name == full_name) return true;
  }
  return false;
}

class NamedMutexTest : public testsupport::MachineTest {};

TEST_F(NamedMutexTest, CreateTwiceThenReleaseOnce) {
  EXPECT_FALSE(CreateNamedMutex("unit.mutex", true));
  EXPECT_TRUE(Listed("Global\\unit.mutex"));
  // The open of an existing mutex is not recorded, so the release count below is one.
  EXPECT_TRUE(CreateNamedMutex("unit.mutex", true));  // opens the existing one
  EXPECT_FALSE(ReleaseNamedMutex("unit.mutex", false));  // another name
  EXPECT_TRUE(ReleaseNamedMutex("unit.mutex", true));
  EXPECT_FALSE(ReleaseNamedMutex("unit.mutex", true));
  EXPECT_FALSE(Listed("Global\\unit.mutex"));  // closing the last handle removed it

  // The false flag puts the name under Local, as the next two checks show.
  EXPECT_FALSE(CreateNamedMutex("unit.local", false));
  EXPECT_TRUE(Listed("Local\\unit.local"));
  EXPECT_FALSE(Listed("Global\\unit.local"));
  EXPECT_TRUE(ReleaseNamedMutex("unit.local", false));
  EXPECT_EQ(InstallingMutexName(), "VeltrisInstaller.exe_is_installing");
}

TEST_F(NamedMutexTest, InstallersAcrossProcesses) {
  std::string found;
  // Peer arguments are the first number, the installer kind and whether it is elevated; this one
  // is a normal installer (kind 0) that took the shared name.
  auto first = StartInstaller({"2000", "0", "1"}, &found);
  EXPECT_EQ(found, "exists 0");
  EXPECT_TRUE(Listed("Global\\VeltrisInstaller.exe"));
  // A second normal installer sees the first; a non-elevated one too (always global).
  EXPECT_TRUE(AcquireInstallerMutex(2000, 0, true));
  EXPECT_TRUE(AcquireInstallerMutex(2000, 2, false));
  // The acquire above found the mutex existing, so nothing was recorded to release.
  EXPECT_FALSE(ReleaseInstallerMutex(2000, 0, true));  // it holds nothing

  // Download-only installers exclude only those of their own channel, and
  // never a normal installer.
  EXPECT_FALSE(AcquireInstallerMutex(2001, 1, true));
  // Download-only names carry the first number as a suffix, so 2001 collides here while 2002 does
  // not.
  auto same_channel = StartInstaller({"2001", "1", "1"}, &found);
  EXPECT_EQ(found, "exists 1");
  auto other_channel = StartInstaller({"2002", "1", "1"}, &found);
  EXPECT_EQ(found, "exists 0");
  EXPECT_TRUE(ReleaseInstallerMutex(2001, 1, true));
  EXPECT_FALSE(Listed("Global\\VeltrisInstaller.exe-2001"));

  // When the holder dies, its mutex is gone.
  first->Kill(SIGKILL);
  first->Wait();
  // Killing the peer closed its last handle, so this acquire creates the mutex again and records
  // it for the release below.
  EXPECT_FALSE(AcquireInstallerMutex(2000, 0, true));
  EXPECT_TRUE(ReleaseInstallerMutex(2000, 0, true));
}

TEST_F(NamedMutexTest, DownloadOnlyWithoutElevationUsesTheSessionName) {
  // Without elevation a download-only installer uses the Local name, which an elevated peer on the
  // Global name cannot see.
  EXPECT_FALSE(AcquireInstallerMutex(2001, 1, false));
  EXPECT_TRUE(Listed("Local\\VeltrisInstaller.exe-2001"));
  EXPECT_FALSE(Listed("Global\\VeltrisInstaller.exe-2001"));
  // An elevated download-only installer of the channel does not see it.
  std::string found;
  auto elevated = StartInstaller({"2001", "1", "1"}, &found);
  EXPECT_EQ(found, "exists 0");
  auto plain = StartInstaller({"2001", "1", "0"}, &found);
  EXPECT_EQ(found, "exists 1");
  EXPECT_TRUE(ReleaseInstallerMutex(2001, 1, false));
}

TEST_F(NamedMutexTest, InstallingMarkerAndAStagedHolder) {
  std::string found;
  auto installing = StartInstaller({"installing"}, &found);
  EXPECT_EQ(found, "exists 0");
  // The peer holds the installing marker, so this create opens it and records nothing, and the
  // release returns false.
  EXPECT_TRUE(CreateNamedMutex(InstallingMutexName(), true));
  EXPECT_FALSE(ReleaseNamedMutex(InstallingMutexName(), true));

  // "Another installer is running", staged with vkobj.
  SpawnedPeer holder(BuiltProgram("tools/vkobj"), {"hold", "Global\\VeltrisInstaller.exe"});
  ASSERT_EQ(holder.ReadLine().value_or(""), "held Global\\VeltrisInstaller.exe");
  EXPECT_TRUE(AcquireInstallerMutex(7, 0, true));
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_FALSE(AcquireInstallerMutex(7, 0, true));
  EXPECT_TRUE(ReleaseInstallerMutex(7, 0, true));
}

TEST_F(NamedMutexTest, AMutexThatCannotBeCreatedCountsAsExistingAndIsNotRecorded) {
  // A dangling entry where the machine keeps the object: the open finds
  // nothing, the create fails.
  const std::filesystem::path dir = machine_.root() / "kobj" / "global";
  std::filesystem::create_directories(dir);
  // A symlink to a missing target makes both open and create fail for this name, checked by the
  // probe below.
  std::filesystem::create_symlink(machine_.root() / "nowhere" / "x", dir / "broken.mutex");
  HANDLE probe = platform::CreateMutexA(nullptr, TRUE, "Global\\broken.mutex");
  ASSERT_EQ(probe, nullptr) << "the staged failure did not take";

  // A failed create counts as existing, and with no handle there is nothing to release.
  EXPECT_TRUE(CreateNamedMutex("broken.mutex", true));
  EXPECT_FALSE(ReleaseNamedMutex("broken.mutex", true));
}

TEST_F(NamedMutexTest, RegistryMarksUnderTheProductKey) {
  // Init with the product name decides the key under which marks are stored.
  MultiInst::Instance().Init(L"Veltris");
  RegistryMark mark(L"pczqx.sdk.desktop_link.mark");
  EXPECT_EQ(mark.key(), L"SOFTWARE\\Morvane\\Veltris\\Mark");
  EXPECT_FALSE(mark.IsSet());
  // A REG_DWORD 1 is not a mark.
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Veltris\\Mark", 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  // Writes a REG_DWORD 1, which IsSet does not accept as a mark.
  ASSERT_EQ(platform::RegSetValueExW(key, L"pczqx.sdk.desktop_link.mark", 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  platform::RegCloseKey(key);
  EXPECT_FALSE(mark.IsSet());
  // Set writes the value as a QWORD 1, as the read below confirms.
  EXPECT_TRUE(mark.Set());
  EXPECT_TRUE(mark.IsSet());
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Veltris\\Mark", L"pczqx.sdk.desktop_link.mark", 0),
            1u);
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Veltris\\Mark", L"bugfix.switch.autostart.mark", 0));
  // A QWORD 0 is not a mark either.
  EXPECT_FALSE(RegistryMark(L"bugfix.switch.autostart.mark").IsSet());
}

TEST(UserLocaleTest, LanguageAndCountryFromTheMachine) {
  const std::pair<const char*, std::pair<std::wstring, std::wstring>> cases[] = {
      {"zh-CN", {L"CN", L"zh-CN"}},
      {"en-US", {L"US", L"en-US"}},
      {"de", {L"DEFAULT_VALUE", L"de-DEFAULT_VALUE"}},
      {"", {L"DEFAULT_VALUE", L"DEFAULT_VALUE-DEFAULT_VALUE"}},
  };
  // The fresh machine starts with en-US, checked before any case changes it.
  testsupport::TempMachine machine;
  EXPECT_EQ(GetUserLocaleName(), L"en-US");
  for (const auto& [locale, expected] : cases) {
    // Each case rewrites the machine's locale; a locale with no country part gives DEFAULT_VALUE
    // for the country, so "de" yields "de-DEFAULT_VALUE".
    machine.Update([l = locale](nlohmann::json& j) { j["windows"]["locale"] = l; });
    EXPECT_EQ(GetUserCountryCode(), expected.first) << locale;
    EXPECT_EQ(GetUserLocaleName(), expected.second) << locale;
  }
}

}  // namespace
