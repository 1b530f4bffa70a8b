/*
 * Checks the file calls of the platform layer against what Windows returns, both results and
 * last-error codes. The calls run on a temporary machine whose C: drive is the host folder drive_c
 * under the machine root. The fixture's Open, Write and Read wrap CreateFileW, WriteFile and
 * ReadFile, so each test states only path, access, share mode and disposition. Files are staged
 * and read back with the machine's own WriteFile and ReadFile, outside the handle calls. Most
 * checks read GetLastError right after the call that set it, so a call put between the two would
 * change what is checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

class FilesTest : public testsupport::MachineTest {
 protected:
  // Opens with no security attributes, FILE_ATTRIBUTE_NORMAL and no template; failure returns
  // INVALID_HANDLE_VALUE.
  HANDLE Open(const wchar_t* path, DWORD access, DWORD share, DWORD disposition) {
    return platform::CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // True only when the call succeeds and writes every byte; a short write counts as failure.
  bool Write(HANDLE h, std::string_view data) {
    DWORD n = 0;
    return platform::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n) && n == data.size();
  }
  // One ReadFile call of up to max bytes. "<fail>" marks a failed call apart from "", which is a
  // successful read at end of file.
  std::string Read(HANDLE h, DWORD max = 4096) {
    std::string buf(max, '\0');
    DWORD n = 0;
    if (!platform::ReadFile(h, buf.data(), max, &n)) return "<fail>";
    buf.resize(n);
    return buf;
  }
};

TEST_F(FilesTest, CreateWriteReadSeekAndSize) {
  // The .. is resolved before lookup, so C:\data need not exist and the file is C:\f.bin, read
  // back at the end.
  HANDLE h = Open(L"C:\\data\\..\\f.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A successful CREATE_NEW leaves ERROR_SUCCESS.
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(Write(h, "hello world"));
  LARGE_INTEGER pos, size;
  // Offset 6 in "hello world" is the start of "world".
  pos.QuadPart = 6;
  ASSERT_TRUE(platform::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN));
  EXPECT_EQ(Read(h), "world");
  EXPECT_EQ(Read(h), "");  // at the end: success, nothing read
  // From the current position 11, -100 would land before the start, which gives
  // ERROR_NEGATIVE_SEEK.
  pos.QuadPart = -100;
  EXPECT_FALSE(platform::SetFilePointerEx(h, pos, nullptr, FILE_CURRENT));
  EXPECT_EQ(platform::GetLastError(), ERROR_NEGATIVE_SEEK);
  // Extending at the pointer zero-fills; cutting shortens.
  pos.QuadPart = 20;
  LARGE_INTEGER at;
  ASSERT_TRUE(platform::SetFilePointerEx(h, pos, &at, FILE_BEGIN));
  EXPECT_EQ(at.QuadPart, 20);
  ASSERT_TRUE(platform::SetEndOfFile(h));
  ASSERT_TRUE(platform::GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 20);
  // 20 - 15 = 5 from the end, so SetEndOfFile cuts the file to "hello".
  pos.QuadPart = -15;
  ASSERT_TRUE(platform::SetFilePointerEx(h, pos, nullptr, FILE_END));
  ASSERT_TRUE(platform::SetEndOfFile(h));
  EXPECT_TRUE(platform::FlushFileBuffers(h));
  EXPECT_TRUE(platform::CloseHandle(h));
  EXPECT_EQ(machine_.ReadFile(L"C:\\f.bin"), "hello");
}

TEST_F(FilesTest, CreationDispositions) {
  machine_.WriteFile(L"C:\\d\\old.txt", "old content");
  // The cases run in order on shared files. old.txt keeps "old content" until the CREATE_ALWAYS
  // case empties it, and new1.txt is never created. OPEN_ALWAYS and CREATE_ALWAYS on an existing
  // file succeed yet set ERROR_ALREADY_EXISTS. TRUNCATE_EXISTING with read access only is a
  // parameter error, and a folder opened without backup semantics is access denied.
  struct Case {
    const wchar_t* path;
    DWORD disposition;
    DWORD access;
    bool ok;
    DWORD error;  // last error after the call
    const char* content_after;
  } cases[] = {
      {L"C:\\d\\old.txt", CREATE_NEW, GENERIC_WRITE, false, ERROR_FILE_EXISTS, "old content"},
      {L"C:\\d\\old.txt", OPEN_EXISTING, GENERIC_READ, true, ERROR_SUCCESS, "old content"},
      {L"C:\\d\\old.txt", OPEN_ALWAYS, GENERIC_WRITE, true, ERROR_ALREADY_EXISTS, "old content"},
      {L"C:\\d\\old.txt", TRUNCATE_EXISTING, GENERIC_READ, false, ERROR_INVALID_PARAMETER, "old content"},
      {L"C:\\d\\old.txt", CREATE_ALWAYS, GENERIC_WRITE, true, ERROR_ALREADY_EXISTS, ""},
      {L"C:\\d\\new1.txt", OPEN_EXISTING, GENERIC_READ, false, ERROR_FILE_NOT_FOUND, nullptr},
      {L"C:\\d\\new1.txt", TRUNCATE_EXISTING, GENERIC_WRITE, false, ERROR_FILE_NOT_FOUND, nullptr},
      {L"C:\\d\\new2.txt", OPEN_ALWAYS, GENERIC_WRITE, true, ERROR_SUCCESS, ""},
      {L"C:\\d\\new3.txt", CREATE_ALWAYS, GENERIC_WRITE, true, ERROR_SUCCESS, ""},
      {L"C:\\missing\\x.txt", CREATE_ALWAYS, GENERIC_WRITE, false, ERROR_PATH_NOT_FOUND, nullptr},
      {L"C:\\missing\\x.txt", OPEN_EXISTING, GENERIC_READ, false, ERROR_PATH_NOT_FOUND, nullptr},
      {L"C:\\d\\old.txt\\x.txt", CREATE_ALWAYS, GENERIC_WRITE, false, ERROR_PATH_NOT_FOUND, nullptr},
      {L"C:\\d", OPEN_EXISTING, GENERIC_READ, false, ERROR_ACCESS_DENIED, nullptr},
      {L"C:\\d\\a*b", CREATE_ALWAYS, GENERIC_WRITE, false, ERROR_INVALID_NAME, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.path) + " disposition " + std::to_string(c.disposition));
    HANDLE h = Open(c.path, c.access, FILE_SHARE_READ, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    // The last error is checked on success too, where it tells new from existing.
    EXPECT_EQ(platform::GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) platform::CloseHandle(h);
    // nullptr marks a case with no file to read afterwards.
    if (c.content_after) {
      EXPECT_EQ(machine_.ReadFile(c.path), c.content_after);
    }
  }
}

TEST_F(FilesTest, FindsWhateverTheCaseAndKeepsTheCaseOfNewNames) {
  machine_.WriteFile(L"C:\\Program Files\\Maker\\App.ini", "x");
  // Every path component matches in any case.
  HANDLE h = Open(L"c:\\PROGRAM FILES\\maker\\app.INI", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Read(h), "x");
  platform::CloseHandle(h);
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\program files\\MAKER\\NewDir", nullptr));
  // The existing components resolve to their stored case and the new folder keeps the case it was
  // given.
  EXPECT_TRUE(fs::is_directory(machine_.root() / "drive_c" / "Program Files" / "Maker" / "NewDir"));
  // A second create in another case finds the first.
  EXPECT_FALSE(platform::CreateDirectoryW(L"C:\\PROGRAM FILES\\maker\\newdir", nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_ALREADY_EXISTS);
  // Renaming to another case only changes the case.
  ASSERT_TRUE(platform::MoveFileExW(L"C:\\Program Files\\Maker\\App.ini", L"C:\\Program Files\\Maker\\APP.ini", 0));
  EXPECT_TRUE(fs::exists(machine_.root() / "drive_c" / "Program Files" / "Maker" / "APP.ini"));
  EXPECT_FALSE(fs::exists(machine_.root() / "drive_c" / "Program Files" / "Maker" / "App.ini"));
}

TEST_F(FilesTest, SharingViolationsInThisProcess) {
  machine_.WriteFile(L"C:\\s.txt", "abc");
  // Share mode 0 locks out every other data access.
  HANDLE exclusive = Open(L"C:\\s.txt", GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(L"C:\\S.TXT", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
  // No data access: allowed whatever the share mode.
  HANDLE attrs = Open(L"C:\\s.txt", 0, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(attrs, INVALID_HANDLE_VALUE);
  platform::CloseHandle(attrs);
  // An open handle without FILE_SHARE_DELETE blocks delete and rename.
  EXPECT_FALSE(platform::DeleteFileW(L"C:\\s.txt"));
  EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(platform::MoveFileExW(L"C:\\s.txt", L"C:\\t.txt", 0));
  EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
  platform::CloseHandle(exclusive);

  // A reader that shares reading only keeps writers out, and a new reader
  // that does not share writing is fine next to it.
  HANDLE reader = Open(L"C:\\s.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(L"C:\\s.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE reader2 = Open(L"C:\\s.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(reader2, INVALID_HANDLE_VALUE);
  platform::CloseHandle(reader2);
  // A writer sharing read and write cannot open next to a reader that does
  // not share writing (CREATE_ALWAYS must not cut the file either).
  EXPECT_EQ(Open(L"C:\\s.txt", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(machine_.ReadFile(L"C:\\s.txt"), "abc");
  platform::CloseHandle(reader);

  // Shared delete lets the file go while open.
  HANDLE shared = Open(L"C:\\s.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::DeleteFileW(L"C:\\s.txt"));
  platform::CloseHandle(shared);
}

TEST_F(FilesTest, SharingViolationAcrossProcesses) {
  machine_.WriteFile(L"C:\\locked.bin", "x");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The child opens the file exclusively, reports over ready, then waits on done, so the parent's
  // check runs while the child's handle is open.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE h = platform::CreateFileW(L"C:\\locked.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
    // Sends '0' on failure so the parent's assert fails instead of waiting forever.
    char c = h != INVALID_HANDLE_VALUE ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_EQ(Open(L"C:\\locked.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child exits without CloseHandle, so this open shows that the lock ends with the process.
  HANDLE h = Open(L"C:\\locked.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  platform::CloseHandle(h);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(FilesTest, AccessRightsOfAHandle) {
  machine_.WriteFile(L"C:\\a.txt", "abc");
  HANDLE r = Open(L"C:\\a.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  // A read-only handle can neither write nor set the end of file.
  EXPECT_FALSE(Write(r, "x"));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(platform::SetEndOfFile(r));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE w = Open(L"C:\\a.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  char b;
  DWORD n;
  EXPECT_FALSE(platform::ReadFile(w, &b, 1, &n));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  platform::CloseHandle(r);
  platform::CloseHandle(w);
  // Using a closed handle gives ERROR_INVALID_HANDLE.
  EXPECT_FALSE(platform::ReadFile(w, &b, 1, &n));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, ReadOnlyAttribute) {
  machine_.WriteFile(L"C:\\ro.txt", "keep");
  ASSERT_TRUE(platform::SetFileAttributesW(L"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  // The layer reports ARCHIVE alongside READONLY.
  EXPECT_EQ(platform::GetFileAttributesW(L"C:\\ro.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(Open(L"C:\\ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(platform::DeleteFileW(L"C:\\ro.txt"));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  machine_.WriteFile(L"C:\\other.txt", "other");
  // Replacing a read-only file by move or by copy is denied as well, and its content stays "keep".
  EXPECT_FALSE(platform::MoveFileExW(L"C:\\other.txt", L"C:\\ro.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(platform::CopyFileW(L"C:\\other.txt", L"C:\\ro.txt", FALSE));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\ro.txt"), "keep");
  // Read access still works.
  HANDLE h = Open(L"C:\\ro.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_EQ(Read(h), "keep");
  platform::CloseHandle(h);
  // Clearing the attribute is what allows the delete.
  ASSERT_TRUE(platform::SetFileAttributesW(L"C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(platform::DeleteFileW(L"C:\\ro.txt"));
}

TEST_F(FilesTest, CopyMoveDelete) {
  machine_.WriteFile(L"C:\\src\\a.txt", "alpha");
  machine_.WriteFile(L"C:\\src\\b.txt", "beta");
  ASSERT_TRUE(platform::CopyFileW(L"C:\\src\\a.txt", L"C:\\src\\copy.txt", TRUE));
  EXPECT_EQ(machine_.ReadFile(L"C:\\src\\copy.txt"), "alpha");
  // With TRUE the copy refuses an existing target with ERROR_FILE_EXISTS, whereas MoveFileExW
  // below reports ERROR_ALREADY_EXISTS.
  EXPECT_FALSE(platform::CopyFileW(L"C:\\src\\b.txt", L"C:\\src\\copy.txt", TRUE));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_EXISTS);
  ASSERT_TRUE(platform::CopyFileW(L"C:\\src\\b.txt", L"C:\\src\\copy.txt", FALSE));
  EXPECT_EQ(machine_.ReadFile(L"C:\\src\\copy.txt"), "beta");
  EXPECT_FALSE(platform::CopyFileW(L"C:\\src\\none.txt", L"C:\\src\\x.txt", FALSE));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);

  EXPECT_FALSE(platform::MoveFileExW(L"C:\\src\\a.txt", L"C:\\src\\b.txt", 0));
  EXPECT_EQ(platform::GetLastError(), ERROR_ALREADY_EXISTS);
  // With replace the move overwrites b.txt, and a.txt is gone.
  ASSERT_TRUE(platform::MoveFileExW(L"C:\\src\\a.txt", L"C:\\src\\b.txt",
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(machine_.ReadFile(L"C:\\src\\b.txt"), "alpha");
  EXPECT_FALSE(platform::PathFileExistsW(L"C:\\src\\a.txt"));
  EXPECT_FALSE(platform::MoveFileExW(L"C:\\src\\a.txt", L"C:\\src\\z.txt", 0));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(platform::MoveFileExW(L"C:\\src\\b.txt", L"C:\\nowhere\\z.txt", 0));
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
  // Folders move within a drive.
  ASSERT_TRUE(platform::MoveFileW(L"C:\\src", L"C:\\dst"));
  EXPECT_EQ(machine_.ReadFile(L"C:\\dst\\b.txt"), "alpha");

  // DeleteFileW refuses a folder with ERROR_ACCESS_DENIED; the file inside is then found whatever
  // its case.
  EXPECT_FALSE(platform::DeleteFileW(L"C:\\dst"));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(platform::DeleteFileW(L"C:\\dst\\B.TXT"));
  EXPECT_FALSE(platform::DeleteFileW(L"C:\\dst\\b.txt"));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(platform::DeleteFileW(L"C:\\gone\\b.txt"));
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, MoveBetweenDrivesNeedsCopyAllowed) {
  testsupport::MachineSetup desc;
  // The fixture's C: stays, and m adds a D: drive for moves across drives.
  desc.drives.push_back({'D', "fixed", "NTFS", true, "nvme", std::nullopt, std::nullopt, false});
  testsupport::TempMachine m(desc);
  m.WriteFile(L"C:\\f.txt", "data");
  m.WriteFile(L"C:\\dir\\g.txt", "g");
  EXPECT_FALSE(platform::MoveFileExW(L"C:\\f.txt", L"D:\\f.txt", 0));
  EXPECT_EQ(platform::GetLastError(), ERROR_NOT_SAME_DEVICE);
  // MOVEFILE_COPY_ALLOWED carries files across drives but not folders.
  EXPECT_FALSE(platform::MoveFileExW(L"C:\\dir", L"D:\\dir", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(platform::GetLastError(), ERROR_NOT_SAME_DEVICE);
  ASSERT_TRUE(platform::MoveFileExW(L"C:\\f.txt", L"D:\\f.txt", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(m.ReadFile(L"D:\\f.txt"), "data");
  EXPECT_FALSE(platform::PathFileExistsW(L"C:\\f.txt"));
}

TEST_F(FilesTest, Directories) {
  // CreateDirectoryW makes no parents.
  EXPECT_FALSE(platform::CreateDirectoryW(L"C:\\a\\b", nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
  // SHCreateDirectoryExW makes every missing level and returns an error code instead of a BOOL. A
  // relative path gives ERROR_BAD_PATHNAME and an existing file gives ERROR_FILE_EXISTS.
  EXPECT_EQ(platform::SHCreateDirectoryExW(nullptr, L"C:\\a\\b\\c", nullptr), ERROR_SUCCESS);
  EXPECT_EQ(platform::SHCreateDirectoryExW(nullptr, L"C:\\A\\B\\C", nullptr), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(platform::SHCreateDirectoryExW(nullptr, L"relative\\dir", nullptr), ERROR_BAD_PATHNAME);
  machine_.WriteFile(L"C:\\a\\file", "");
  EXPECT_EQ(platform::SHCreateDirectoryExW(nullptr, L"C:\\a\\file", nullptr), ERROR_FILE_EXISTS);
  EXPECT_EQ(platform::SHCreateDirectoryExW(nullptr, L"C:\\a\\file\\sub", nullptr), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(platform::GetFileAttributesW(L"C:\\a\\b\\c"), FILE_ATTRIBUTE_DIRECTORY);

  // Removal refuses a non-empty folder, a file (ERROR_DIRECTORY) and a missing name.
  EXPECT_FALSE(platform::RemoveDirectoryW(L"C:\\a\\b"));
  EXPECT_EQ(platform::GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(platform::RemoveDirectoryW(L"C:\\a\\file"));
  EXPECT_EQ(platform::GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(platform::RemoveDirectoryW(L"C:\\a\\none"));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(platform::RemoveDirectoryW(L"C:\\a\\b\\c"));
  // A missing last component gives ERROR_FILE_NOT_FOUND and a missing parent gives
  // ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(platform::GetFileAttributesW(L"C:\\a\\b\\c"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::GetFileAttributesW(L"C:\\a\\x\\y"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
  // The narrow call creates the same kind of entry, found with any case.
  EXPECT_TRUE(platform::CreateDirectoryA("C:\\a\\narrow", nullptr));
  EXPECT_TRUE(platform::PathFileExistsW(L"c:\\A\\NARROW"));
}

TEST_F(FilesTest, AttributesAndTimes) {
  ULONGLONG before = platform::FileTimeNow();
  machine_.WriteFile(L"C:\\t\\f.bin", std::string(5000, 'x'));
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(platform::GetFileAttributesExW(L"C:\\t\\F.BIN", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(data.nFileSizeLow, 5000u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  ULONGLONG written = platform::FileTimeToUInt64(data.ftLastWriteTime);
  ULONGLONG created = platform::FileTimeToUInt64(data.ftCreationTime);
  // Within a few seconds of now (file systems round times).
  EXPECT_GT(written + 50000000ULL, before);
  EXPECT_LT(written, platform::FileTimeNow() + 50000000ULL);
  EXPECT_GT(created + 50000000ULL, before);
  ASSERT_TRUE(platform::GetFileAttributesExW(L"C:\\t", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(platform::GetFileAttributesExW(L"C:\\t\\none", GetFileExInfoStandard, &data));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::GetFileAttributesW(L"C:\\"), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FilesTest, FindFilesWithWildcards) {
  for (const wchar_t* f : {L"C:\\l\\Alpha.txt", L"C:\\l\\beta.TXT", L"C:\\l\\gamma.log", L"C:\\l\\noext"}) {
    machine_.WriteFile(f, "1");
  }
  // Sub is made on the host outside the layer and is still listed.
  fs::create_directories(machine_.Host(L"C:\\l") / "Sub");
  auto list = [](const wchar_t* pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW d;
    HANDLE h = platform::FindFirstFileW(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      names.push_back(platform::WideToUtf8(d.cFileName));
    } while (platform::FindNextFileW(h, &d));
    // Enumeration ends with ERROR_NO_MORE_FILES.
    EXPECT_EQ(platform::GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(platform::FindClose(h));
    return names;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(list(L"C:\\l\\*.txt"), (V{"Alpha.txt", "beta.TXT"}));
  // . and .. come first, then names sorted without regard to case, so Sub follows noext.
  EXPECT_EQ(list(L"C:\\L\\*"), (V{".", "..", "Alpha.txt", "beta.TXT", "gamma.log", "noext", "Sub"}));
  // *.* also matches names with no dot.
  EXPECT_EQ(list(L"C:\\l\\*.*"), (V{".", "..", "Alpha.txt", "beta.TXT", "gamma.log", "noext", "Sub"}));
  EXPECT_EQ(list(L"C:\\l\\?amma.*"), (V{"gamma.log"}));
  EXPECT_EQ(list(L"C:\\l\\ALPHA.TXT"), (V{"Alpha.txt"}));
  // *. matches only names without an extension, plus . and ...
  EXPECT_EQ(list(L"C:\\l\\*."), (V{".", "..", "noext", "Sub"}));

  WIN32_FIND_DATAW d;
  // A name without wildcards finds the folder in any case.
  HANDLE h = platform::FindFirstFileW(L"C:\\l\\sub", &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  platform::FindClose(h);
  // No match gives ERROR_FILE_NOT_FOUND and a missing folder gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(platform::FindFirstFileW(L"C:\\l\\*.exe", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::FindFirstFileW(L"C:\\nope\\*", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, FullPathsAndAppend) {
  wchar_t buf[MAX_PATH];
  wchar_t* file = nullptr;
  // Slashes become backslashes and . and .. are resolved; the result "C:\a\c.txt" is 10
  // characters, not counting the null.
  EXPECT_EQ(platform::GetFullPathNameW(L"C:/a/./b/../c.txt", MAX_PATH, buf, &file), 10u);
  EXPECT_EQ(std::wstring(buf), L"C:\\a\\c.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::wstring(file), L"c.txt");
  // A trailing backslash is kept, giving 9 characters.
  EXPECT_EQ(platform::GetFullPathNameW(L"C:\\a\\dir\\", MAX_PATH, buf, &file), 9u);
  EXPECT_EQ(std::wstring(buf), L"C:\\a\\dir\\");
  // A 4-character buffer is too small, so the call returns the size needed including the null: 11.
  EXPECT_EQ(platform::GetFullPathNameW(L"C:\\a\\c.txt", 4, buf, nullptr), 11u);

  wchar_t path[MAX_PATH] = L"C:\\Users\\x";
  // A backslash goes between the parts, and the trailing one is kept.
  ASSERT_TRUE(platform::PathAppendW(path, L"Maker\\Config\\"));
  EXPECT_EQ(std::wstring(path), L"C:\\Users\\x\\Maker\\Config\\");
  wchar_t root[MAX_PATH] = L"C:\\";
  // The leading backslash joins the root's backslash without doubling it.
  ASSERT_TRUE(platform::PathAppendW(root, L"\\f.dll"));
  EXPECT_EQ(std::wstring(root), L"C:\\f.dll");
  std::wstring longer(MAX_PATH, L'x');
  // A result longer than MAX_PATH is refused.
  EXPECT_FALSE(platform::PathAppendW(root, longer.c_str()));
}

}  // namespace
