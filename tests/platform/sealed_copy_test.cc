/*
 * Tests CreateSealedCopy, which turns a readable file handle into a handle on a read-only snapshot
 * of the whole file, and the calls that load a library or start a program from such a snapshot
 * under a given Windows path. Each test runs on the fixture's temporary machine, where Windows
 * paths map to host files. The required order is: open the file, seal it, let a host program
 * change the file (one of kChanges), then load or start from the sealed handle and close it. The
 * results show whether the snapshot's bytes or the file's new bytes were used.
 */
#include "platform/sealed_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/file_version.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/host_files.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

using AddFn = int (*)(int, int);

// What a program on the host does to the file after the copy was made.
struct Change {
  // Shown by SCOPED_TRACE, so a failure names the change that was applied.
  const char* name;
  // Takes the host path of the sealed file and the host path of a file whose bytes replace it.
  std::function<void(const fs::path& file, const fs::path& other)> apply;
};

// Three ways the path can change after sealing: a new file renamed over the old one, the same file
// overwritten, or the file removed.
const Change kChanges[] = {
    {"renamed over",
     [](const fs::path& file, const fs::path& other) {
       fs::path staged = file;
       // The new bytes are staged beside the target and then renamed over it, so the path switches
       // to a different file in one step.
       staged += ".new";
       fs::copy_file(other, staged, fs::copy_options::overwrite_existing);
       fs::rename(staged, file);
     }},
    {"written in place",
     [](const fs::path& file, const fs::path& other) {
       const std::string bytes = testsupport::Slurp(other);
       // Opening with in and out together does not truncate. The bytes are overwritten from the
       // start, and any longer tail of the original stays.
       std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
       out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
     }},
    {"deleted", [](const fs::path& file, const fs::path&) { fs::remove(file); }},
};

class SealedCopyTest : public testsupport::MachineTest {
 protected:
  // A sealed copy of the file at `path`, made through a handle that allows
  // no writing or deleting by others.
  HANDLE Seal(const wchar_t* path) {
    // Only FILE_SHARE_READ is allowed. EXPECT is used instead of ASSERT because gtest's ASSERT
    // macros only work in functions returning void.
    HANDLE file = platform::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << platform::GetLastError();
    HANDLE sealed = platform::CreateSealedCopy(file);
    EXPECT_NE(sealed, INVALID_HANDLE_VALUE) << platform::GetLastError();
    // The original handle is closed right away; the sealed copy must stay usable without it.
    platform::CloseHandle(file);
    return sealed;
  }

  std::string ReadAll(HANDLE h) {
    std::string bytes;
    char block[4096];
    DWORD got = 0;
    while (platform::ReadFile(h, block, sizeof(block), &got, nullptr) && got > 0) bytes.append(block, got);
    return bytes;
  }
};

TEST_F(SealedCopyTest, HoldsTheBytesAsReadAndRefusesEveryChange) {
  const fs::path host = machine_.WriteFile(L"C:\\Data\\file.bin", "the bytes that were checked");
  HANDLE file = platform::CreateFileW(L"C:\\Data\\file.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The copy starts at the file's start wherever the handle stands, and
  // leaves the handle's position alone.
  LARGE_INTEGER to{};
  // The position is moved to 4 to show that the copy still starts at byte 0.
  to.QuadPart = 4;
  ASSERT_TRUE(platform::SetFilePointerEx(file, to, nullptr, FILE_BEGIN));
  HANDLE sealed = platform::CreateSealedCopy(file);
  ASSERT_NE(sealed, INVALID_HANDLE_VALUE) << platform::GetLastError();
  LARGE_INTEGER now{};
  // A move of zero from FILE_CURRENT reports the position without changing it.
  ASSERT_TRUE(platform::SetFilePointerEx(file, LARGE_INTEGER{}, &now, FILE_CURRENT));
  EXPECT_EQ(now.QuadPart, 4);
  platform::CloseHandle(file);

  // A host program rewrites the file; the copy keeps what was read.
  std::ofstream(host, std::ios::binary | std::ios::trunc) << "other";
  EXPECT_EQ(ReadAll(sealed), "the bytes that were checked");
  LARGE_INTEGER size{};
  ASSERT_TRUE(platform::GetFileSizeEx(sealed, &size));
  // 27 is the length of "the bytes that were checked".
  EXPECT_EQ(size.QuadPart, 27);

  DWORD written = 0;
  EXPECT_FALSE(platform::WriteFile(sealed, "x", 1, &written, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  // Moved back to the start, so SetEndOfFile would empty the copy if it were allowed, and the next
  // ReadAll reads from byte 0.
  ASSERT_TRUE(platform::SetFilePointerEx(sealed, LARGE_INTEGER{}, nullptr, FILE_BEGIN));
  EXPECT_FALSE(platform::SetEndOfFile(sealed));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  // The refused write and truncation left the contents unchanged.
  EXPECT_EQ(ReadAll(sealed), "the bytes that were checked");
  EXPECT_TRUE(platform::CloseHandle(sealed));
}

TEST_F(SealedCopyTest, CopiesOnlyReadableFileHandles) {
  machine_.WriteFile(L"C:\\Data\\file.bin", "bytes");
  HANDLE write_only = platform::CreateFileW(L"C:\\Data\\file.bin", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(write_only, INVALID_HANDLE_VALUE);
  // A handle opened only for writing cannot be read, so it is refused with ERROR_ACCESS_DENIED.
  EXPECT_EQ(platform::CreateSealedCopy(write_only), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  platform::CloseHandle(write_only);
  // A null handle gives ERROR_INVALID_HANDLE instead.
  EXPECT_EQ(platform::CreateSealedCopy(nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);

  // An empty file gives an empty copy.
  machine_.WriteFile(L"C:\\Data\\empty.bin", "");
  HANDLE sealed = Seal(L"C:\\Data\\empty.bin");
  EXPECT_EQ(ReadAll(sealed), "");
  platform::CloseHandle(sealed);
}

TEST_F(SealedCopyTest, TheLibraryLoadedIsTheCopysWhateverHappensToTheFile) {
  // A different built library, used as the replacement bytes in each change.
  const fs::path other = testsupport::BuiltProgram("engine/seven_zip_engine.so");
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    // Placed again on every pass, because the previous change replaced or removed the file.
    const fs::path host =
        testsupport::PlaceBuiltFile(machine_, L"C:\\Program Files\\App\\engine.dll", "stand_ins/stand_in_library.so");
    HANDLE sealed = Seal(L"C:\\Program Files\\App\\engine.dll");
    change.apply(host, other);

    HMODULE module = platform::LoadLibraryFromSealedCopy(sealed, L"C:\\Program Files\\App\\engine.dll");
    ASSERT_NE(module, nullptr) << platform::GetLastError();
    // The sealed handle is closed after loading; the module stays usable.
    platform::CloseHandle(sealed);
    auto add = reinterpret_cast<AddFn>(platform::GetProcAddress(module, "StandInAdd"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    EXPECT_EQ(platform::GetProcAddress(module, "CreateObject"), nullptr);
    wchar_t name[260];
    // The module reports the Windows path passed to LoadLibraryFromSealedCopy, not a host path.
    // GetModuleHandleW finds it by its base name.
    DWORD length = platform::GetModuleFileNameW(module, name, 260);
    EXPECT_EQ(std::wstring(name, length), L"C:\\Program Files\\App\\engine.dll");
    EXPECT_EQ(platform::GetModuleHandleW(L"engine.dll"), module);
    EXPECT_TRUE(platform::FreeLibrary(module));
  }
}

TEST_F(SealedCopyTest, ACopyMadeAfterAnotherIsClosedLoadsItsOwnLibrary) {
  // The first copy's handle is closed while its library stays loaded; the
  // second copy may take the same descriptor number.
  testsupport::PlaceBuiltFile(machine_, L"C:\\App\\first.dll", "stand_ins/stand_in_library.so");
  testsupport::PlaceBuiltFile(machine_, L"C:\\App\\second.dll", "engine/seven_zip_engine.so");
  HANDLE first_copy = Seal(L"C:\\App\\first.dll");
  HMODULE first = platform::LoadLibraryFromSealedCopy(first_copy, L"C:\\App\\first.dll");
  ASSERT_NE(first, nullptr);
  platform::CloseHandle(first_copy);
  HANDLE second_copy = Seal(L"C:\\App\\second.dll");
  HMODULE second = platform::LoadLibraryFromSealedCopy(second_copy, L"C:\\App\\second.dll");
  ASSERT_NE(second, nullptr);
  platform::CloseHandle(second_copy);
  // Distinct modules with different exports show that the second load used its own file and did
  // not reuse the first module.
  EXPECT_NE(first, second);
  EXPECT_NE(platform::GetProcAddress(second, "CreateObject"), nullptr);
  EXPECT_EQ(platform::GetProcAddress(second, "StandInAdd"), nullptr);
  EXPECT_NE(platform::GetProcAddress(first, "StandInAdd"), nullptr);
  EXPECT_TRUE(platform::FreeLibrary(second));
  EXPECT_TRUE(platform::FreeLibrary(first));
}

TEST_F(SealedCopyTest, RefusesWhatIsNoSealedCopyOrNoProgram) {
  testsupport::PlaceBuiltFile(machine_, L"C:\\App\\engine.dll", "stand_ins/stand_in_library.so");
  machine_.WriteFile(L"C:\\App\\text.dll", "just text, no program\n");
  HANDLE plain = platform::CreateFileW(L"C:\\App\\engine.dll", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       0, nullptr);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  HANDLE text = Seal(L"C:\\App\\text.dll");
  platform::STARTUPINFOW si;
  platform::PROCESS_INFORMATION pi;
  struct Case {
    const char* name;
    HANDLE handle;
    DWORD error;
  };
  // A plain file handle and a null handle are both ERROR_INVALID_HANDLE: only handles from
  // CreateSealedCopy are accepted. A sealed copy of text is a copy but not a program, so it gives
  // ERROR_BAD_EXE_FORMAT.
  const Case cases[] = {{"an open file", plain, ERROR_INVALID_HANDLE},
                        {"no handle", nullptr, ERROR_INVALID_HANDLE},
                        {"a copy of text", text, ERROR_BAD_EXE_FORMAT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::LoadLibraryFromSealedCopy(c.handle, L"C:\\App\\engine.dll"), nullptr);
    EXPECT_EQ(platform::GetLastError(), c.error);
    // Starting a process refuses the same handles with the same codes as loading a library.
    EXPECT_FALSE(platform::CreateProcessFromSealedCopy(c.handle, L"C:\\App\\run.exe", nullptr, FALSE, 0, nullptr,
                                                       nullptr, &si, &pi));
    EXPECT_EQ(platform::GetLastError(), c.error);
    // The test expects the process handle to be null after each failure.
    EXPECT_EQ(pi.hProcess, nullptr);
  }
  platform::CloseHandle(plain);
  platform::CloseHandle(text);
}

TEST_F(SealedCopyTest, TheProgramStartedIsTheCopysAndAnswersForItsImagePath) {
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    // A program: the child reports its own Windows path and command line.
    const fs::path probe =
        testsupport::PlaceBuiltFile(machine_, L"C:\\Update\\Setup.exe", "stand_ins/platform_probe");
    HANDLE sealed = Seal(L"C:\\Update\\Setup.exe");
    testsupport::StandInOptions foreign;
    foreign.exit_code = 66;
    const fs::path script = testsupport::PlaceStandIn(machine_, L"C:\\Other\\foreign.exe", foreign);
    change.apply(probe, script);

    // The probe writes its report to the path given after "whoami".
    const std::wstring line = LR"("C:\Update\Setup.exe" whoami C:\Update\me.json --mode=2)";
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    ASSERT_TRUE(platform::CreateProcessFromSealedCopy(sealed, L"C:\\Update\\Setup.exe", line.c_str(), FALSE, 0,
                                                      nullptr, nullptr, &si, &pi))
        << platform::GetLastError();
    platform::CloseHandle(sealed);
    ASSERT_EQ(platform::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    // Starts at 1, so the expected 0 is only seen if GetExitCodeProcess wrote it.
    DWORD code = 1;
    EXPECT_TRUE(platform::GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    platform::CloseHandle(pi.hThread);
    platform::CloseHandle(pi.hProcess);
    auto me = nlohmann::json::parse(machine_.ReadFile(L"C:\\Update\\me.json"), nullptr, false);
    ASSERT_TRUE(me.is_object());
    EXPECT_EQ(me["module"], "C:\\Update\\Setup.exe");
    EXPECT_EQ(me["command_line"], platform::WideToUtf8(line));
    // The quoted image path is unquoted in argv, and the remaining words are split on spaces.
    EXPECT_EQ(me["argv"], (nlohmann::json{"C:\\Update\\Setup.exe", "whoami", "C:\\Update\\me.json", "--mode=2"}));
    // Its own file answers with its own version block, whatever became of
    // the file at its path since the copy.
    EXPECT_EQ(me["version"], platform::GetOwnFileVersion().ToString());
    EXPECT_FALSE(testsupport::ReadStandInRecord(script)) << "the foreign program ran";
    // Removes the report so the next pass cannot read this one's.
    fs::remove(machine_.Host(L"C:\\Update\\me.json"));
  }
}

TEST_F(SealedCopyTest, AScriptRunsFromItsCopyUnderItsInterpreter) {
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    testsupport::StandInOptions own;
    own.exit_code = 7;
    const fs::path script = testsupport::PlaceStandIn(machine_, L"C:\\Update\\Setup.exe", own);
    HANDLE sealed = Seal(L"C:\\Update\\Setup.exe");
    // Removes any record beside the script, so the record read after the run was written by this
    // run.
    fs::remove(fs::path(script.string() + ".record"));
    testsupport::StandInOptions foreign;
    foreign.exit_code = 66;
    const fs::path other = testsupport::PlaceStandIn(machine_, L"C:\\Other\\foreign.exe", foreign);
    change.apply(script, other);

    const std::wstring line = LR"("C:\Update\Setup.exe" /S --from-source "{}")";
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    ASSERT_TRUE(platform::CreateProcessFromSealedCopy(sealed, L"C:\\Update\\Setup.exe", line.c_str(), FALSE, 0,
                                                      nullptr, nullptr, &si, &pi))
        << platform::GetLastError();
    platform::CloseHandle(sealed);
    ASSERT_EQ(platform::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(platform::GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    platform::CloseHandle(pi.hThread);
    platform::CloseHandle(pi.hProcess);
    auto record = testsupport::ReadStandInRecord(script);
    ASSERT_TRUE(record);
    // The script sees the Windows image path even though it ran from the copy.
    EXPECT_EQ(record->image_path, "C:\\Update\\Setup.exe");
    EXPECT_EQ(record->command_line, platform::WideToUtf8(line));
    // Arguments after the image path, with the quotes around "{}" removed.
    EXPECT_EQ(record->arguments, (std::vector<std::string>{"/S", "--from-source", "{}"}));
    EXPECT_FALSE(testsupport::ReadStandInRecord(other)) << "the foreign program ran";
  }
}

}  // namespace
