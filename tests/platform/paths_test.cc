#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;
using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

namespace {

class PathsTest : public testsupport::MachineTest {};

extern "C" char** environ;

// Runs `command` with /bin/sh in `folder`: another process of the machine
// changing it.
void RunShellIn(const fs::path& folder, const std::string& command) {
  const std::string script = "cd '" + folder.string() + "' && " + command;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

TEST_F(PathsTest, MapsDrivesAndBothSeparators) {
  auto root = machine_.root();
  EXPECT_EQ(*platform::HostPath(L"C:\\a\\b.txt"), root / "drive_c" / "a" / "b.txt");
  EXPECT_EQ(*platform::HostPath(L"c:/a/b.txt"), root / "drive_c" / "a" / "b.txt");
  EXPECT_EQ(*platform::HostPath(L"\\\\?\\C:\\a\\.\\x\\..\\b"), root / "drive_c" / "a" / "b");
  EXPECT_EQ(*platform::HostPath(L"C:\\"), root / "drive_c");
}

TEST_F(PathsTest, FindsExistingEntriesWhateverTheCaseAndKeepsNewCase) {
  fs::create_directories(machine_.root() / "drive_c" / "Program Files" / "Maker");
  EXPECT_EQ(*platform::HostPath(L"C:\\PROGRAM FILES\\maker\\New Folder\\File.TXT"),
            machine_.root() / "drive_c" / "Program Files" / "Maker" / "New Folder" / "File.TXT");
}

// A path as written that exists (whole, or up to its last name) resolves to
// what the walk from the drive's root would find: the names as written, the
// last one matched in its folder without regard to case.
TEST_F(PathsTest, APathAsWrittenResolvesAsTheWalkWould) {
  const fs::path c = machine_.root() / "drive_c";
  fs::create_directories(c / "Apps" / "Tool");
  std::ofstream(c / "Apps" / "Tool" / "Setup.exe") << "x";
  std::ofstream(c / "Apps" / "file") << "x";
  fs::create_directory_symlink(c / "Apps", c / "linked");
  struct Case {
    const wchar_t* asked;
    fs::path expected;
  } cases[] = {
      {L"C:\\Apps\\Tool\\Setup.exe", c / "Apps" / "Tool" / "Setup.exe"},     // whole, as written
      {L"C:\\Apps\\Tool\\SETUP.EXE", c / "Apps" / "Tool" / "Setup.exe"},     // its folder as written
      {L"C:\\Apps\\Tool\\New.txt", c / "Apps" / "Tool" / "New.txt"},         // a new name
      {L"C:\\APPS\\tool\\setup.exe", c / "Apps" / "Tool" / "Setup.exe"},     // nothing as written
      {L"C:\\Apps\\file\\below", c / "Apps" / "file" / "below"},             // below a file
      {L"C:\\linked\\TOOL\\setup.EXE", c / "linked" / "Tool" / "Setup.exe"},  // through a linked folder
  };
  for (const auto& k : cases) {
    EXPECT_EQ(*platform::HostPath(k.asked), k.expected) << platform::WideToUtf8(k.asked);
  }
}

// Names are matched in a folder as wide text without regard to case, with
// a byte comparison only where both names are ASCII: the outcome is the wide
// comparison's for every pair, non-ASCII ones included.
TEST_F(PathsTest, FindsAnEntryExactlyWhenTheWideComparisonMatchesIt) {
  struct Case {
    const char* entry;
    const wchar_t* asked;
  } cases[] = {
      {"Maker", L"mAKER"},       {"Maker", L"Makers"},        {"Données", L"DONNÉES"},
      {"fıle.txt", L"FILE.TXT"}, {"file.txt", L"FİLE.TXT"}, {"setup.exe", L"Setup.exe"},
      {"a_b", L"A_B"},           {"a[b", L"A{B"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const fs::path folder = machine_.root() / "drive_c" / ("case" + std::to_string(n++));
    fs::create_directories(folder / c.entry);
    const std::wstring asked = L"C:\\case" + std::to_wstring(n - 1) + L"\\" + c.asked;
    const bool same = platform::EqualsNoCase(platform::Utf8ToWide(c.entry), c.asked);
    const fs::path expected = same ? folder / c.entry : folder / platform::WideToUtf8(c.asked);
    EXPECT_EQ(*platform::HostPath(asked), expected);
  }
}

// The case rules are the same in a small folder (read whole) and in a large
// one (looked up through its index), and what another process does to the
// folder counts at the next lookup. Each step's command is run by a shell in
// the folder right before its lookup.
TEST_F(PathsTest, CaseRulesHoldInSmallAndLargeFoldersAndSeeOtherProcessesAtOnce) {
  struct Step {
    const char* other_process;  // nullptr: nothing changes
    const wchar_t* asked;       // below the folder
    const char* expected;       // below the folder
  } steps[] = {
      {nullptr, L"SETUP.EXE", "Setup.exe"},  // an entry found whatever the case
      {nullptr, L"setup.exe", "Setup.exe"},
      {nullptr, L"New File.TXT", "New File.TXT"},  // a new one keeps the case given
      {"touch Made.Log", L"made.log", "Made.Log"},  // made by another process
      {"mv Made.Log Renamed.LOG", L"MADE.LOG", "MADE.LOG"},  // renamed away: gone
      {nullptr, L"renamed.log", "Renamed.LOG"},
      {"mv Renamed.LOG renamed.log", L"RENAMED.LOG", "renamed.log"},  // renamed to a case-variant
      {"rm renamed.log", L"Renamed.Log", "Renamed.Log"},  // deleted
      {"mkdir Sub", L"SUB\\x.txt", "Sub/x.txt"},
      {"touch 'Ünïcode.txt'", L"üNÏCODE.TXT", "Ünïcode.txt"},
      // Case-variants only something outside the layer makes: the name as
      // written wins, else the smallest in byte order.
      {"touch dup.txt DUP.txt", L"Dup.TXT", "DUP.txt"},
      {nullptr, L"dup.txt", "dup.txt"},
      {"rm DUP.txt", L"Dup.TXT", "dup.txt"},
  };
  const fs::path c = machine_.root() / "drive_c";
  for (int fillers : {5, 300}) {
    SCOPED_TRACE(fillers);
    const std::string name = "Folder" + std::to_string(fillers);
    const fs::path folder = c / name;
    fs::create_directories(folder);
    for (int i = 0; i < fillers; ++i) std::ofstream(folder / ("filler_" + std::to_string(i) + ".dat"));
    std::ofstream(folder / "Setup.exe") << "x";
    const std::wstring base = L"C:\\" + platform::Utf8ToWide(name) + L"\\";
    EXPECT_EQ(*platform::HostPath(base + L"missing.txt"), folder / "missing.txt");  // reads the folder once
    for (const auto& step : steps) {
      SCOPED_TRACE(platform::WideToUtf8(step.asked));
      if (step.other_process != nullptr) RunShellIn(folder, step.other_process);
      EXPECT_EQ(*platform::HostPath(base + step.asked), folder / step.expected);
    }
    // The folder replaced under its name by another process.
    RunShellIn(c, "rm -rf " + name + " && mkdir " + name + " && touch " + name + "/Fresh.txt");
    EXPECT_EQ(*platform::HostPath(base + L"FRESH.TXT"), folder / "Fresh.txt");
    EXPECT_EQ(*platform::HostPath(base + L"SETUP.EXE"), folder / "SETUP.EXE");
  }
}

// A forked child shares its parent's descriptors; what it looks up must not
// take from the parent the news of another process's changes.
TEST_F(PathsTest, AForkedChildsLookupsLeaveTheParentsViewWhole) {
  const fs::path folder = machine_.root() / "drive_c" / "Large";
  fs::create_directories(folder);
  for (int i = 0; i < 300; ++i) std::ofstream(folder / ("filler_" + std::to_string(i) + ".dat"));
  EXPECT_EQ(*platform::HostPath(L"C:\\Large\\missing.txt"), folder / "missing.txt");
  RunShellIn(folder, "touch Shared.txt");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool seen = platform::HostPath(L"C:\\Large\\SHARED.TXT") == folder / "Shared.txt";
    ::_exit(seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*platform::HostPath(L"C:\\Large\\shared.TXT"), folder / "Shared.txt");
}

// The process's lookups without inotify (as when the user's instances are
// used up): large folders' indexes are kept by the folder's stamp.
class NoInotify {
 public:
  NoInotify() { ::setenv("PLATFORM_NO_INOTIFY", "1", 1); }
  ~NoInotify() { ::unsetenv("PLATFORM_NO_INOTIFY"); }
};

// One who changes a folder: this process through the layer's file calls,
// another process of the machine (its own lookups without inotify too), or
// the host directly (this process's system calls, outside the layer: right
// after a lookup, so within the same tick of the file system's clock).
struct Changer {
  const char* who;
  std::function<void(const std::wstring& win, const fs::path& host)> add;
  std::function<void(const std::wstring& win, const fs::path& host)> remove;
  std::function<void(const std::wstring& from_win, const fs::path& from, const std::wstring& to_win,
                     const fs::path& to)>
      rename;
};

std::vector<Changer> Changers() {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  auto file_call = [](std::vector<std::string> args) {
    SpawnedPeer peer(BuiltProgram("stand_ins/file_call"), std::move(args));
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.Wait(), 0);
  };
  return {
      {"this process",
       [](const std::wstring& win, const fs::path&) {
         HANDLE h = platform::CreateFileW(win.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, 0, nullptr);
         ASSERT_NE(h, INVALID_HANDLE_VALUE);
         platform::CloseHandle(h);
       },
       [](const std::wstring& win, const fs::path&) { ASSERT_TRUE(platform::DeleteFileW(win.c_str())); },
       [](const std::wstring& from, const fs::path&, const std::wstring& to, const fs::path&) {
         ASSERT_TRUE(platform::MoveFileExW(from.c_str(), to.c_str(), 0));
       }},
      {"another process of the machine",
       [file_call](const std::wstring& win, const fs::path&) { file_call({"create", platform::WideToUtf8(win)}); },
       [file_call](const std::wstring& win, const fs::path&) { file_call({"delete", platform::WideToUtf8(win)}); },
       [file_call](const std::wstring& from, const fs::path&, const std::wstring& to, const fs::path&) {
         file_call({"move", platform::WideToUtf8(from), platform::WideToUtf8(to)});
       }},
      {"the host directly",
       [](const std::wstring&, const fs::path& host) {
         const int fd = ::open(host.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         ::close(fd);
       },
       [](const std::wstring&, const fs::path& host) { ASSERT_EQ(::unlink(host.c_str()), 0); },
       [](const std::wstring&, const fs::path& from, const std::wstring&, const fs::path& to) {
         ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
       }},
  };
}

// Without inotify every lookup in a large folder still sees what was added,
// removed or renamed there before it, by whomever: each change comes right
// after a lookup that used (or read) the folder's index.
TEST_F(PathsTest, WithoutInotifyLookupsSeeEveryChangeByAnyone) {
  NoInotify refused;
  const fs::path c = machine_.root() / "drive_c";
  int n = 0;
  for (const Changer& changer : Changers()) {
    SCOPED_TRACE(changer.who);
    const std::string name = "Folder" + std::to_string(n++);
    const fs::path folder = c / name;
    fs::create_directories(folder);
    for (int i = 0; i < 300; ++i) std::ofstream(folder / ("filler_" + std::to_string(i) + ".dat"));
    const std::wstring base = L"C:\\" + platform::Utf8ToWide(name) + L"\\";
    auto look = [&](const wchar_t* asked) { return *platform::HostPath(base + asked); };
    auto win = [&](const char* entry) { return base + platform::Utf8ToWide(entry); };
    EXPECT_EQ(look(L"MADE.LOG"), folder / "MADE.LOG");  // indexes the folder
    changer.add(win("Made.Log"), folder / "Made.Log");
    EXPECT_EQ(look(L"made.log"), folder / "Made.Log");
    changer.rename(win("Made.Log"), folder / "Made.Log", win("Renamed.LOG"), folder / "Renamed.LOG");
    EXPECT_EQ(look(L"MADE.LOG"), folder / "MADE.LOG");
    EXPECT_EQ(look(L"renamed.log"), folder / "Renamed.LOG");
    changer.rename(win("Renamed.LOG"), folder / "Renamed.LOG", win("renamed.log"), folder / "renamed.log");
    EXPECT_EQ(look(L"RENAMED.LOG"), folder / "renamed.log");
    changer.remove(win("renamed.log"), folder / "renamed.log");
    EXPECT_EQ(look(L"Renamed.Log"), folder / "Renamed.Log");
    EXPECT_EQ(look(L"FILLER_7.DAT"), folder / "filler_7.dat");
  }
}

// This process's own files are added to the index as it makes them; what
// the host does to the folder between two of them, within the same tick of
// the file system's clock, still counts at the next lookup. Many rounds, so
// that many changes fall within one tick.
TEST_F(PathsTest, WithoutInotifyOwnFilesAndTheHostsChangesBetweenThemAllCount) {
  NoInotify refused;
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const fs::path folder = machine_.root() / "drive_c" / "Busy";
  fs::create_directories(folder);
  for (int i = 0; i < 100; ++i) std::ofstream(folder / ("filler_" + std::to_string(i) + ".dat"));
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    const std::wstring w = platform::Utf8ToWide(n);
    SCOPED_TRACE(i);
    // A file of this process's, made where the lookup pointed.
    const auto own = platform::HostPath(L"C:\\Busy\\Own_" + w + L".dat");
    ASSERT_EQ(*own, folder / ("Own_" + n + ".dat"));
    HANDLE h = platform::CreateFileW((L"C:\\Busy\\Own_" + w + L".dat").c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                     CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    platform::CloseHandle(h);
    // The host's, at once.
    const int fd = ::open((folder / ("Host_" + n + ".DAT")).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(*platform::HostPath(L"C:\\Busy\\host_" + w + L".dat"), folder / ("Host_" + n + ".DAT"));
    EXPECT_EQ(*platform::HostPath(L"C:\\Busy\\OWN_" + w + L".DAT"), folder / ("Own_" + n + ".dat"));
    // The host takes one of this process's files away and renames one of its own.
    if (i % 3 == 0) {
      ASSERT_EQ(::unlink((folder / ("Own_" + n + ".dat")).c_str()), 0);
      EXPECT_EQ(*platform::HostPath(L"C:\\Busy\\own_" + w + L".DAT"), folder / ("own_" + n + ".DAT"));
    } else if (i % 3 == 1) {
      ASSERT_EQ(::rename((folder / ("Host_" + n + ".DAT")).c_str(), (folder / ("Moved_" + n)).c_str()), 0);
      EXPECT_EQ(*platform::HostPath(L"C:\\Busy\\HOST_" + w + L".dat"), folder / ("HOST_" + n + ".dat"));
      EXPECT_EQ(*platform::HostPath(L"C:\\Busy\\moved_" + w), folder / ("Moved_" + n));
    }
    // This process deletes one of the host's files through the layer.
    if (i % 3 == 2) {
      ASSERT_TRUE(platform::DeleteFileW((L"C:\\Busy\\HOST_" + w + L".dat").c_str()));
      EXPECT_EQ(*platform::HostPath(L"C:\\Busy\\host_" + w + L".dat"), folder / ("host_" + n + ".dat"));
    }
  }
}

// Several threads of this process make files in one large folder at once,
// each looking the new name up first as an unpack does: the folder's index
// stays in use while they do, so the folder is read again only as it grows
// (after a quarter of its size in new files) and once a second at most, not
// at every lookup that meets another thread's change under way. Every file
// is found by its threads at once and by anyone afterwards, and what
// another process does right after counts at the next lookup.
TEST_F(PathsTest, WithoutInotifyOwnThreadsChangingOneFolderAtOnceKeepItsIndex) {
  NoInotify refused;
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  const fs::path folder = machine_.root() / "drive_c" / "Crowd";
  fs::create_directories(folder);
  for (int i = 0; i < 300; ++i) std::ofstream(folder / ("filler_" + std::to_string(i) + ".dat"));
  ASSERT_EQ(*platform::HostPath(L"C:\\Crowd\\missing.txt"), folder / "missing.txt");  // indexes the folder
  const uint64_t reads_before = platform::FolderReadsForLookups();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i) + ".dat";
        const std::wstring win = L"C:\\Crowd\\" + platform::Utf8ToWide(name);
        if (platform::HostPath(win) != folder / name) ++wrong;
        HANDLE h = platform::CreateFileW(win.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
          ++wrong;
          continue;
        }
        platform::CloseHandle(h);
        // Found whatever the case, while the other threads go on.
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (platform::HostPath(L"C:\\Crowd\\" + platform::Utf8ToWide(upper)) != folder / name) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const uint64_t reads = platform::FolderReadsForLookups() - reads_before;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(wrong.load(), 0);
  // From 300 entries to 2300: about 9 reads as it grows, one a second at
  // most besides (a read at each lookup that met another thread's change
  // made about one a file).
  EXPECT_LE(reads, 16 + 2 * static_cast<uint64_t>(seconds.count())) << "in " << seconds.count() << " s";
  EXPECT_EQ(*platform::HostPath(L"C:\\Crowd\\t3_499.DAT"), folder / "T3_499.dat");
  RunShellIn(folder, "touch Other.Log && rm T0_0.dat");
  EXPECT_EQ(*platform::HostPath(L"C:\\Crowd\\other.log"), folder / "Other.Log");
  EXPECT_EQ(*platform::HostPath(L"C:\\Crowd\\t0_0.DAT"), folder / "t0_0.DAT");
}

TEST_F(PathsTest, RefusesUncAndBadNames) {
  struct Case {
    std::wstring path;
    DWORD error;
  } cases[] = {
      {L"\\\\server\\share\\x", ERROR_BAD_NETPATH},
      {L"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH},
      {L"", ERROR_BAD_PATHNAME},
      {L"C:\\a<b", ERROR_INVALID_NAME},
      {L"C:\\a\\b?", ERROR_INVALID_NAME},
      {L"Q:\\x", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DWORD err = 0;
    EXPECT_FALSE(platform::HostPath(c.path, &err).has_value()) << platform::WideToUtf8(c.path);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(platform::GetLastError(), c.error);
  }
}

// A path of the device namespace names a device the machine has not: no
// call reads it as a path on a drive (nothing is made at C:'s root), and each
// fails as Windows fails for a missing device: a name below it
// ERROR_PATH_NOT_FOUND, the bare name ERROR_FILE_NOT_FOUND. "\??\" is no
// prefix of the file calls' paths: its "?" makes the name invalid.
// GetFullPathNameW gives a device path back as written, as Windows does.
TEST_F(PathsTest, ADevicePathIsNoDrivePath) {
  const struct {
    const wchar_t* path;
    DWORD error;
  } cases[] = {
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\Temp", ERROR_PATH_NOT_FOUND},
      {L"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume2\\Temp", ERROR_PATH_NOT_FOUND},
      {L"\\\\.\\HarddiskVolume2\\Temp", ERROR_PATH_NOT_FOUND},
      {L"//?/GLOBALROOT/Device/HarddiskVolume2/Temp", ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\Volume{3e5a1c2b-0000-0000-0000-100000000000}\\Temp", ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\GLOBALROOT\\..\\C:\\Temp", ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\GLOBALROOT", ERROR_FILE_NOT_FOUND},
      {L"\\??\\GLOBALROOT\\Device\\HarddiskVolume2\\Temp", ERROR_INVALID_NAME},
      {L"\\??\\C:\\Temp", ERROR_INVALID_NAME},
  };
  const auto root_of_c = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(machine_.root() / "drive_c")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> root_before = root_of_c();
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.path));
    DWORD err = 0;
    EXPECT_FALSE(platform::HostPath(c.path, &err).has_value());
    EXPECT_EQ(err, c.error);
    EXPECT_FALSE(platform::CreateDirectoryW(c.path, nullptr));
    EXPECT_EQ(platform::GetLastError(), c.error);
    EXPECT_NE(platform::SHCreateDirectoryExW(nullptr, c.path, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(platform::CreateFileW(c.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), c.error);
    EXPECT_EQ(platform::GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(platform::GetLastError(), c.error);
  }
  EXPECT_EQ(root_of_c(), root_before);

  wchar_t full[MAX_PATH] = {};
  const std::wstring device = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\Temp\\";
  ASSERT_EQ(platform::GetFullPathNameW(L"//?/GLOBALROOT/Device/HarddiskVolume2/Temp/", MAX_PATH, full, nullptr),
            device.size());
  EXPECT_EQ(std::wstring(full), device);

  // A drive's path behind either prefix is that path.
  fs::create_directories(machine_.root() / "drive_c" / "Temp");
  for (const wchar_t* drive : {L"\\\\?\\C:\\Temp\\x", L"\\\\.\\C:\\Temp\\x", L"\\\\?\\c:/Temp/x"}) {
    EXPECT_EQ(platform::HostPath(drive), machine_.root() / "drive_c" / "Temp" / "x") << platform::WideToUtf8(drive);
  }
}

TEST_F(PathsTest, StagedDriveExists) {
  EXPECT_FALSE(platform::DriveExists(L'D'));
  machine_.Update([](nlohmann::json& j) { j["drives"].push_back({{"letter", "D"}, {"type", "fixed"}}); });
  EXPECT_TRUE(platform::DriveExists(L'd'));
  EXPECT_EQ(*platform::HostPath(L"D:\\x"), machine_.root() / "drive_d" / "x");
}

TEST_F(PathsTest, ReverseMapping) {
  EXPECT_EQ(*platform::WindowsPathFromHost(machine_.root() / "drive_c" / "Users" / "x.exe"), L"C:\\Users\\x.exe");
  EXPECT_EQ(*platform::WindowsPathFromHost(machine_.root() / "drive_d"), L"D:\\");
  EXPECT_FALSE(platform::WindowsPathFromHost("/usr/bin/env").has_value());
  EXPECT_FALSE(platform::WindowsPathFromHost(machine_.root() / "registry.db").has_value());
}

TEST_F(PathsTest, RelativePathsFollowTheCurrentDirectory) {
  fs::create_directories(machine_.root() / "drive_c" / "Work");
  auto old = fs::current_path();
  ASSERT_TRUE(platform::SetCurrentDirectoryW(L"C:\\work"));
  EXPECT_EQ(platform::GetCurrentDirectoryW(), L"C:\\Work");
  EXPECT_EQ(*platform::HostPath(L"sub\\f.txt"), machine_.root() / "drive_c" / "Work" / "sub" / "f.txt");
  EXPECT_EQ(*platform::HostPath(L"\\top.txt"), machine_.root() / "drive_c" / "top.txt");
  EXPECT_FALSE(platform::SetCurrentDirectoryW(L"C:\\missing"));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  fs::current_path(old);
}

}  // namespace
