// Share modes across the machine's processes, and what a handle tells of
// the entry it is open on (folders and links opened as themselves).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;
using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

namespace {

// Every share bit at once, for holds that are meant to let other calls through.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class ShareHoldsTest : public testsupport::MachineTest {
 protected:
  // Runs one file call in a second process; its Win32 error.
  int OtherProcess(const std::vector<std::string>& args) {
    // Starts the built file_call program with args such as {"delete", path} and waits for it. Its
    // exit status is read as the Win32 error of that one call, with 0 for success, so results are
    // compared with ERROR_ codes and with 0 alike.
    SpawnedPeer peer(BuiltProgram("stand_ins/file_call"), args);
    EXPECT_TRUE(peer.started());
    return peer.Wait();
  }
  // FILE_FLAG_BACKUP_SEMANTICS is the default because a folder opens only with it, as the folder
  // test checks. Callers pass 0 to open a file plainly, or FILE_FLAG_OPEN_REPARSE_POINT to open a
  // link as itself.
  HANDLE Open(const wchar_t* path, DWORD access, DWORD share, DWORD flags = FILE_FLAG_BACKUP_SEMANTICS) {
    return platform::CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  }
};

struct HoldCase {
  const char* what;
  bool folder;       // the held entry is C:\t\e as a folder, else a file
  DWORD share;       // of the holding handle
  std::vector<std::string> call;  // the other process's call
  int refused;       // its error while the handle is open
};

// Each case: this process holds C:\t\e, another process tries one call, then
// tries it again once the handle is closed (and succeeds).
TEST_F(ShareHoldsTest, AnotherProcessIsKeptFromWhatTheHandleDoesNotShare) {
  // Every hold asks only GENERIC_READ, so in these cases refusals come from the share mode alone.
  // Delete, move, replace and rmdir are stopped without FILE_SHARE_DELETE; write, truncate and
  // copy over are stopped without FILE_SHARE_WRITE. Making a folder inside a held folder is
  // stopped by neither.
  const std::vector<HoldCase> cases = {
      {"delete a file held without delete sharing", false, FILE_SHARE_READ | FILE_SHARE_WRITE,
       {"delete", "C:\\t\\e"}, ERROR_SHARING_VIOLATION},
      {"rename it", false, FILE_SHARE_READ | FILE_SHARE_WRITE, {"move", "C:\\t\\e", "C:\\t\\moved"},
       ERROR_SHARING_VIOLATION},
      {"replace it by a move onto it", false, FILE_SHARE_READ | FILE_SHARE_WRITE,
       {"replace", "C:\\t\\other", "C:\\t\\e"}, ERROR_SHARING_VIOLATION},
      {"write a file held without write sharing", false, FILE_SHARE_READ | FILE_SHARE_DELETE,
       {"write", "C:\\t\\e"}, ERROR_SHARING_VIOLATION},
      {"truncate it", false, FILE_SHARE_READ | FILE_SHARE_DELETE, {"truncate", "C:\\t\\e"},
       ERROR_SHARING_VIOLATION},
      {"copy over it", false, FILE_SHARE_READ | FILE_SHARE_DELETE, {"copy", "C:\\t\\other", "C:\\t\\e"},
       ERROR_SHARING_VIOLATION},
      {"write a file held with write sharing", false, FILE_SHARE_READ | FILE_SHARE_WRITE, {"write", "C:\\t\\e"},
       ERROR_SUCCESS},
      {"delete a file held with delete sharing", false, FILE_SHARE_READ | FILE_SHARE_DELETE,
       {"delete", "C:\\t\\e"}, ERROR_SUCCESS},
      {"remove a held folder", true, FILE_SHARE_READ | FILE_SHARE_WRITE, {"rmdir", "C:\\t\\e"},
       ERROR_SHARING_VIOLATION},
      {"rename a held folder", true, FILE_SHARE_READ | FILE_SHARE_WRITE, {"move", "C:\\t\\e", "C:\\t\\moved"},
       ERROR_SHARING_VIOLATION},
      {"make a folder in a held folder", true, FILE_SHARE_READ, {"mkdir", "C:\\t\\e\\sub"}, ERROR_SUCCESS},
      {"remove a folder held with delete sharing", true, kShareAll, {"rmdir", "C:\\t\\e"}, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // C:\t is rebuilt for every case, because a call that succeeded, or the retry after the close,
    // may have deleted, moved or replaced e.
    fs::remove_all(machine_.Host(L"C:\\t"));
    if (c.folder) {
      fs::create_directories(machine_.Host(L"C:\\t\\e"));
    } else {
      machine_.WriteFile(L"C:\\t\\e", "held");
    }
    machine_.WriteFile(L"C:\\t\\other", "other");
    HANDLE h = Open(L"C:\\t\\e", GENERIC_READ, c.share);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
    EXPECT_EQ(OtherProcess(c.call), c.refused);
    platform::CloseHandle(h);
    // A call that succeeded while held may have removed e, so only refused calls are retried, and
    // the retry must exit with 0.
    if (c.refused != ERROR_SUCCESS) {
      EXPECT_EQ(OtherProcess(c.call), 0);
    }
  }
}

TEST_F(ShareHoldsTest, TwoHandlesOfOneProcessHoldUntilTheLastCloses) {
  machine_.WriteFile(L"C:\\t\\e", "held");
  HANDLE first = Open(L"C:\\t\\e", GENERIC_READ, FILE_SHARE_READ);
  HANDLE second = Open(L"C:\\t\\e", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  // With the first handle closed, the second still refuses deleting and writing; both are allowed
  // only once no handle is left.
  platform::CloseHandle(first);
  EXPECT_EQ(OtherProcess({"delete", "C:\\t\\e"}), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(OtherProcess({"write", "C:\\t\\e"}), ERROR_SHARING_VIOLATION);
  platform::CloseHandle(second);
  EXPECT_EQ(OtherProcess({"write", "C:\\t\\e"}), 0);
  EXPECT_EQ(OtherProcess({"delete", "C:\\t\\e"}), 0);
}

// A handle sharing neither deleting nor writing holds both bytes of its
// entry's slot at once; one sharing writing holds the delete byte alone.
// Whichever closes first, the other's hold stays whole.
TEST_F(ShareHoldsTest, HandlesHoldingPartlyTheSameLetGoOnlyOfWhatNoneHolds) {
  // Each open of the second handle succeeds beside the first, because it asks only GENERIC_READ,
  // which both share modes admit.
  for (const bool wider_first : {true, false}) {
    SCOPED_TRACE(wider_first ? "the wider hold taken first" : "the narrower hold taken first");
    // Written again every round because each round ends by deleting it.
    machine_.WriteFile(L"C:\\t\\mixed", "held");
    HANDLE wider = INVALID_HANDLE_VALUE;
    HANDLE narrower = INVALID_HANDLE_VALUE;
    if (wider_first) wider = Open(L"C:\\t\\mixed", GENERIC_READ, FILE_SHARE_READ);
    narrower = Open(L"C:\\t\\mixed", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!wider_first) wider = Open(L"C:\\t\\mixed", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(wider, INVALID_HANDLE_VALUE);
    ASSERT_NE(narrower, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OtherProcess({"write", "C:\\t\\mixed"}), ERROR_SHARING_VIOLATION);
    // Once wider closes, writing is allowed through narrower's write sharing, while deleting stays
    // refused until narrower closes too.
    platform::CloseHandle(wider);
    EXPECT_EQ(OtherProcess({"write", "C:\\t\\mixed"}), 0);
    EXPECT_EQ(OtherProcess({"delete", "C:\\t\\mixed"}), ERROR_SHARING_VIOLATION);
    platform::CloseHandle(narrower);
    EXPECT_EQ(OtherProcess({"delete", "C:\\t\\mixed"}), 0);
  }
}

TEST_F(ShareHoldsTest, TheProcessActsOnWhatItHoldsAsItsHandlesAllow) {
  machine_.WriteFile(L"C:\\t\\kept", "x");
  machine_.WriteFile(L"C:\\t\\shared", "x");
  HANDLE kept = Open(L"C:\\t\\kept", GENERIC_READ, FILE_SHARE_READ);
  HANDLE shared = Open(L"C:\\t\\shared", GENERIC_READ, kShareAll);
  ASSERT_NE(kept, INVALID_HANDLE_VALUE);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);
  // The holding process is bound by its own handles: kept, shared for reading only, cannot be
  // deleted, while shared can be renamed and deleted with its handle still open.
  EXPECT_FALSE(platform::DeleteFileW(L"C:\\t\\kept"));
  EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(platform::MoveFileExW(L"C:\\t\\shared", L"C:\\t\\renamed", 0)) << platform::GetLastError();
  EXPECT_TRUE(platform::DeleteFileW(L"C:\\t\\renamed")) << platform::GetLastError();
  platform::CloseHandle(kept);
  platform::CloseHandle(shared);
  // Deleting kept works once its handle is closed, so the earlier refusal came from the hold
  // alone.
  EXPECT_TRUE(platform::DeleteFileW(L"C:\\t\\kept"));
}

// A folder with an entry open below it, at any depth, without delete
// sharing is neither renamed nor moved, whichever process holds it; delete
// sharing lets it go, and so does the handle's end. Nothing moves meanwhile.
TEST_F(ShareHoldsTest, AFolderWithAnEntryOpenBelowItWithoutDeleteSharingStays) {
  machine_.WriteFile(L"C:\\t\\tree\\a\\b\\deep.txt", "deep");
  machine_.WriteFile(L"C:\\t\\tree\\top.txt", "top");
  struct Case {
    const char* what;
    bool here;             // held by this process, else by another
    const wchar_t* held;
    DWORD share;
    DWORD error;           // of the rename while it is held
  };
  const std::vector<Case> cases = {
      {"a file three levels down", true, L"C:\\t\\tree\\a\\b\\deep.txt", FILE_SHARE_READ | FILE_SHARE_WRITE,
       ERROR_SHARING_VIOLATION},
      {"a file just below", true, L"C:\\t\\tree\\top.txt", FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
      {"a folder below", true, L"C:\\t\\tree\\a", FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
      {"a file shared for deletion", true, L"C:\\t\\tree\\a\\b\\deep.txt", kShareAll, ERROR_SUCCESS},
      {"another process's file", false, L"C:\\t\\tree\\a\\b\\deep.txt", FILE_SHARE_READ,
       ERROR_SHARING_VIOLATION},
      {"another process's folder", false, L"C:\\t\\tree\\a\\b", FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
      {"another process's file shared for deletion", false, L"C:\\t\\tree\\top.txt", kShareAll, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE h = INVALID_HANDLE_VALUE;
    std::unique_ptr<SpawnedPeer> holder;
    // Another process takes the hold with file_call's hold command, with the share mode in
    // decimal. Reading its "held" line first makes sure the hold is in place before any rename,
    // and value_or turns a missing line into a readable failure.
    if (c.here) {
      h = Open(c.held, GENERIC_READ, c.share);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
    } else {
      holder = std::make_unique<SpawnedPeer>(
          BuiltProgram("stand_ins/file_call"),
          std::vector<std::string>{"hold", platform::WideToUtf8(c.held), std::to_string(c.share)});
      ASSERT_EQ(holder->ReadLine().value_or("<none>"), "held");
    }
    // A rename that succeeds is undone at once, so the other process starts from the same layout
    // and the case's error applies to both.
    const BOOL moved = platform::MoveFileExW(L"C:\\t\\tree", L"C:\\t\\moved", 0);
    EXPECT_EQ(moved ? ERROR_SUCCESS : platform::GetLastError(), c.error);
    if (moved) ASSERT_TRUE(platform::MoveFileExW(L"C:\\t\\moved", L"C:\\t\\tree", 0));
    EXPECT_EQ(OtherProcess({"move", "C:\\t\\tree", "C:\\t\\moved"}), static_cast<int>(c.error)) << "another process";
    if (fs::exists(machine_.Host(L"C:\\t\\moved"))) {
      ASSERT_TRUE(platform::MoveFileExW(L"C:\\t\\moved", L"C:\\t\\tree", 0)) << platform::GetLastError();
    }
    // Whatever the outcome, both files must still hold their contents at their first paths.
    EXPECT_EQ(machine_.ReadFile(L"C:\\t\\tree\\a\\b\\deep.txt"), "deep");
    EXPECT_EQ(machine_.ReadFile(L"C:\\t\\tree\\top.txt"), "top");
    // Releasing the hold means closing this process's handle, or killing the holder and waiting so
    // that it has exited before the next rename.
    if (c.here) platform::CloseHandle(h);
    if (holder) {
      holder->Kill(SIGKILL);
      holder->Wait();
    }
    // With no hold left the rename must succeed; it is undone so the next case starts from
    // C:\t\tree again.
    EXPECT_TRUE(platform::MoveFileExW(L"C:\\t\\tree", L"C:\\t\\moved", 0)) << "let go: " << platform::GetLastError();
    ASSERT_TRUE(platform::MoveFileExW(L"C:\\t\\moved", L"C:\\t\\tree", 0));
  }
}

// A holder that is killed holds nothing any more.
TEST_F(ShareHoldsTest, AKilledHolderLetsGo) {
  machine_.WriteFile(L"C:\\t\\file", "held");
  fs::create_directories(machine_.Host(L"C:\\t\\folder"));
  // Both holders pass "1" as the share mode, in the same decimal form the tree test builds with
  // std::to_string, and each prints "held" once its handle is open.
  SpawnedPeer file_holder(BuiltProgram("stand_ins/file_call"), {"hold", "C:\\t\\file", "1"});
  SpawnedPeer folder_holder(BuiltProgram("stand_ins/file_call"), {"hold", "C:\\t\\folder", "1"});
  ASSERT_EQ(file_holder.ReadLine().value_or("<none>"), "held");
  ASSERT_EQ(folder_holder.ReadLine().value_or("<none>"), "held");
  EXPECT_FALSE(platform::DeleteFileW(L"C:\\t\\file"));
  EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(platform::MoveFileExW(L"C:\\t\\folder", L"C:\\t\\moved", 0));
  EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
  // Asking for write access is refused however widely the new handle shares, because the holder's
  // share mode is what decides.
  EXPECT_EQ(platform::CreateFileW(L"C:\\t\\file", GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
  file_holder.Kill(SIGKILL);
  folder_holder.Kill(SIGKILL);
  file_holder.Wait();
  folder_holder.Wait();
  EXPECT_TRUE(platform::DeleteFileW(L"C:\\t\\file")) << platform::GetLastError();
  EXPECT_TRUE(platform::MoveFileExW(L"C:\\t\\folder", L"C:\\t\\moved", 0)) << platform::GetLastError();
}

// A link opened as itself is held as itself: its target is not.
TEST_F(ShareHoldsTest, ALinkOpenedAsItselfHoldsTheLink) {
  machine_.WriteFile(L"C:\\t\\target", "x");
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\t\\link", L"C:\\t\\target", 0));
  // Access 0 with FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, so the hold falls on the
  // link while the target stays free to write and delete.
  HANDLE h = Open(L"C:\\t\\link", 0, FILE_SHARE_READ, FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
  EXPECT_EQ(OtherProcess({"delete", "C:\\t\\link"}), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(OtherProcess({"write", "C:\\t\\target"}), 0);
  EXPECT_EQ(OtherProcess({"delete", "C:\\t\\target"}), 0);
  platform::CloseHandle(h);
  // The link can be deleted once closed, even though its target was deleted meanwhile.
  EXPECT_EQ(OtherProcess({"delete", "C:\\t\\link"}), 0);
}

TEST_F(ShareHoldsTest, HandleInformationTellsEntriesApart) {
  machine_.WriteFile(L"C:\\t\\file", "12345");
  // The second name is a hard link made on the host. It is opened below as "SECOND NAME", so
  // lookup must ignore case.
  ASSERT_EQ(::link(machine_.Host(L"C:\\t\\file").c_str(), machine_.Host(L"C:\\t\\second name").c_str()), 0);
  machine_.WriteFile(L"C:\\t\\other", "x");
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\t\\link", L"C:\\t\\file", 0));
  fs::create_directories(machine_.Host(L"C:\\t\\folder"));
  struct Info {
    const wchar_t* path;
    DWORD flags;
    BY_HANDLE_FILE_INFORMATION info;
  };
  // Index order: 0 the file, 1 its second name, 2 an unrelated file, 3 the link itself, 4 the link
  // followed, 5 the folder, which needs FILE_FLAG_BACKUP_SEMANTICS to open.
  std::vector<Info> infos = {{L"C:\\t\\file", 0, {}},
                             {L"C:\\t\\SECOND NAME", 0, {}},
                             {L"C:\\t\\other", 0, {}},
                             {L"C:\\t\\link", FILE_FLAG_OPEN_REPARSE_POINT, {}},
                             {L"C:\\t\\link", 0, {}},
                             {L"C:\\t\\folder", FILE_FLAG_BACKUP_SEMANTICS, {}}};
  for (auto& i : infos) {
    HANDLE h = Open(i.path, FILE_READ_ATTRIBUTES, kShareAll, i.flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
    ASSERT_TRUE(platform::GetFileInformationByHandle(h, &i.info));
    platform::CloseHandle(h);
  }
  // Joins the two 32-bit halves into one 64-bit file index: high 1 and low 2 give 0x100000002.
  // Equal indexes on one volume serial mean one file.
  auto index = [](const BY_HANDLE_FILE_INFORMATION& i) {
    return (static_cast<unsigned long long>(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
  };
  const auto& file = infos[0].info;
  // Two links: the file's own name and the hard link. The symbolic link is not counted.
  EXPECT_EQ(file.nNumberOfLinks, 2u);
  EXPECT_EQ(file.nFileSizeLow, 5u);
  EXPECT_EQ(file.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), 0u);
  EXPECT_EQ(index(infos[1].info), index(file));  // one file, two names
  EXPECT_EQ(infos[1].info.dwVolumeSerialNumber, file.dwVolumeSerialNumber);
  EXPECT_NE(index(infos[2].info), index(file));
  EXPECT_EQ(infos[2].info.nNumberOfLinks, 1u);
  EXPECT_NE(infos[3].info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);  // the link itself
  EXPECT_NE(index(infos[3].info), index(file));
  // Followed, the link reports the file's own index and no reparse attribute.
  EXPECT_EQ(index(infos[4].info), index(file));  // the link followed
  EXPECT_EQ(infos[4].info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_NE(infos[5].info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(ShareHoldsTest, AFolderOpensOnlyAsAFolderHandleThatReadsNothing) {
  fs::create_directories(machine_.Host(L"C:\\t\\folder"));
  struct Case {
    DWORD access;
    DWORD disposition;
    DWORD flags;
  };
  // Each case must fail with ERROR_ACCESS_DENIED: reading without FILE_FLAG_BACKUP_SEMANTICS,
  // asking GENERIC_WRITE, and OPEN_ALWAYS on an existing folder even with the flag.
  for (const Case& c : {Case{GENERIC_READ, OPEN_EXISTING, 0}, Case{GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS},
                        Case{GENERIC_READ, OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS}}) {
    EXPECT_EQ(platform::CreateFileW(L"C:\\t\\folder", c.access, kShareAll, nullptr, c.disposition, c.flags, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  }
  HANDLE h = Open(L"C:\\t\\folder", GENERIC_READ, kShareAll);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[4];
  DWORD n = 0;
  // The folder handle is valid, yet it neither reads nor writes any bytes.
  EXPECT_FALSE(platform::ReadFile(h, buf, sizeof buf, &n));
  EXPECT_FALSE(platform::WriteFile(h, buf, sizeof buf, &n));
  platform::CloseHandle(h);
}

TEST_F(ShareHoldsTest, FinalPathResolvesLinksWithTheEntriesOwnCase) {
  machine_.WriteFile(L"C:\\Data\\Real Folder\\File.txt", "x");
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\lnk", L"C:\\Data\\Real Folder", SYMBOLIC_LINK_FLAG_DIRECTORY));
  // Prefix plus each entry in its stored case: 4 + 2 + 1 + 4 + 1 + 11 + 1 + 8 = 32 characters.
  const std::wstring expected = L"\\\\?\\C:\\Data\\Real Folder\\File.txt";
  // The path goes through the link and is in the wrong case at every step, so only resolution can
  // produce the expected form.
  HANDLE h = Open(L"c:\\LNK\\file.TXT", GENERIC_READ, kShareAll, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  wchar_t small[8];
  // With room for 8 characters the path does not fit, and the call returns the size needed
  // including the terminating null, 33.
  EXPECT_EQ(platform::GetFinalPathNameByHandleW(h, small, 8, FILE_NAME_NORMALIZED), expected.size() + 1);
  wchar_t buf[MAX_PATH];
  // With room enough it returns the length without the null, 32.
  ASSERT_EQ(platform::GetFinalPathNameByHandleW(h, buf, MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS),
            expected.size());
  EXPECT_EQ(std::wstring(buf), expected);
  platform::CloseHandle(h);
  // Opened with the default backup-semantics flag and no reparse flag, the link path resolves to
  // the folder it points to; flags 0 yields the same prefixed DOS form.
  HANDLE folder = Open(L"C:\\LNK", 0, kShareAll);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  ASSERT_GT(platform::GetFinalPathNameByHandleW(folder, buf, MAX_PATH, 0), 0u);
  EXPECT_EQ(std::wstring(buf), L"\\\\?\\C:\\Data\\Real Folder");
  platform::CloseHandle(folder);
}

}  // namespace
