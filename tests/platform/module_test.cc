/*
 * Tests module loading on a staged machine whose Windows paths are backed by built host libraries.
 * A library placed at a Windows path is loaded, its exports are called, and handles, names and
 * addresses are mapped back to it; FreeLibrary counts down the loads. Bare names are searched for
 * and get .dll. GetModuleFileName truncates as Windows does, and the program's own image gets an
 * assigned Windows path that reads as the real executable until a file is staged there.
 */
#include "platform/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cwctype>
#include <iterator>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/win_error.h"
#include "tests/support/host_files.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

using ModuleTest = testsupport::MachineTest;
using AddFn = int (*)(int, int);

TEST_F(ModuleTest, LoadsAStandInLibraryAndFindsItsFunctions) {
  // The load spells the path in other cases and still finds the placed file; the name reported
  // back is the spelling it was placed under.
  testsupport::PlaceBuiltFile(machine_, L"C:\\Program Files\\App\\engine.dll", "stand_ins/stand_in_library.so");
  HMODULE module = platform::LoadLibraryW(L"c:\\program files\\APP\\Engine.dll");
  ASSERT_NE(module, nullptr) << platform::GetLastError();
  // Cast to the export's known signature; calling it runs the library's code, 2 + 3 = 5.
  auto add = reinterpret_cast<AddFn>(platform::GetProcAddress(module, "StandInAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);

  // An unknown export gives null and ERROR_PROC_NOT_FOUND.
  EXPECT_EQ(platform::GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_PROC_NOT_FOUND);

  // Its name, and the module that holds one of its addresses.
  wchar_t name[260];
  DWORD length = platform::GetModuleFileNameW(module, name, 260);
  EXPECT_EQ(std::wstring(name, length), L"C:\\Program Files\\App\\engine.dll");
  HMODULE holder = nullptr;
  // With FROM_ADDRESS the name argument is read as an address inside a module (the cast is what
  // the signature requires). UNCHANGED_REFCOUNT leaves the load count alone, so the two
  // FreeLibrary calls below still balance the two loads.
  ASSERT_TRUE(platform::GetModuleHandleExW(platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                               platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                           reinterpret_cast<const wchar_t*>(add), &holder));
  EXPECT_EQ(holder, module);
  // The base name alone, in any case, finds the loaded module.
  EXPECT_EQ(platform::GetModuleHandleW(L"ENGINE.DLL"), module);
  platform::MODULEINFO info;
  ASSERT_TRUE(platform::K32GetModuleInformation(platform::GetCurrentProcess(), module, &info, sizeof(info)));
  EXPECT_EQ(info.lpBaseOfDll, module);
  EXPECT_GT(info.SizeOfImage, 0u);

  // Loads are counted.
  EXPECT_EQ(platform::LoadLibraryW(L"C:\\Program Files\\App\\engine.dll"), module);
  EXPECT_TRUE(platform::FreeLibrary(module));
  EXPECT_NE(platform::GetProcAddress(module, "StandInAdd"), nullptr);
  EXPECT_TRUE(platform::FreeLibrary(module));
  EXPECT_FALSE(platform::FreeLibrary(module));
  EXPECT_EQ(platform::GetModuleHandleW(L"engine.dll"), nullptr);
}

TEST_F(ModuleTest, NamesWithoutAFolderAreSearchedAndGetDll) {
  testsupport::PlaceBuiltFile(machine_, L"C:\\Windows\\System32\\helper.dll", "stand_ins/stand_in_library.so");
  // A bare name is searched for, System32 among the places searched, and gets ".dll" appended.
  HMODULE module = platform::LoadLibraryW(L"helper");
  ASSERT_NE(module, nullptr) << platform::GetLastError();
  wchar_t name[260];
  DWORD length = platform::GetModuleFileNameW(module, name, 260);
  EXPECT_EQ(std::wstring(name, length), L"C:\\Windows\\System32\\helper.dll");
  platform::FreeLibrary(module);
}

TEST_F(ModuleTest, FailsAsWindowsFails) {
  // A file that is not a library fails with ERROR_BAD_EXE_FORMAT, a missing path or an unfound
  // bare name with ERROR_MOD_NOT_FOUND, and a handle never returned by a load cannot be freed.
  machine_.WriteFile(L"C:\\App\\text.dll", "not a library");
  EXPECT_EQ(platform::LoadLibraryW(L"C:\\App\\missing.dll"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(platform::LoadLibraryW(L"nowhere.dll"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(platform::LoadLibraryW(L"C:\\App\\text.dll"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_BAD_EXE_FORMAT);
  EXPECT_FALSE(platform::FreeLibrary(reinterpret_cast<HMODULE>(0x1234)));
}

TEST_F(ModuleTest, ModuleFileNameIsCutToTheBufferLikeWindows) {
  // The staged program_path becomes the name of module null and of OwnImagePath.
  machine_.Update([](nlohmann::json& j) { j["program_path"] = "C:\\Setup\\VeltrisInstaller.exe"; });
  wchar_t full[260];
  DWORD length = platform::GetModuleFileNameW(nullptr, full, 260);
  EXPECT_EQ(std::wstring(full, length), L"C:\\Setup\\VeltrisInstaller.exe");
  EXPECT_EQ(platform::OwnImagePath(), L"C:\\Setup\\VeltrisInstaller.exe");

  wchar_t small[6];
  // As on Windows, a 6-character buffer gets 5 characters and a null, "C:\\Se"; the call returns
  // the buffer size 6 and sets ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(platform::GetModuleFileNameW(nullptr, small, 6), 6u);
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(small, L"C:\\Se");

  char ansi[260];
  length = platform::GetModuleFileNameA(nullptr, ansi, 260);
  EXPECT_EQ(std::string(ansi, length), "C:\\Setup\\VeltrisInstaller.exe");

  // The program's own module holds the code of this test.
  HMODULE own = nullptr;
  // The address of OwnImagePath lies in the program's own module, which is the module that
  // GetModuleHandleW(nullptr) names.
  ASSERT_TRUE(platform::GetModuleHandleExW(platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                           reinterpret_cast<const wchar_t*>(&platform::OwnImagePath), &own));
  EXPECT_EQ(own, platform::GetModuleHandleW(nullptr));
}

// A program started from a file outside the machine reads its own file by
// the Windows path the layer gives it (its configuration block is there), and
// cannot change it, as a running program's image on Windows.
TEST_F(ModuleTest, TheAssignedPathOfAProgramOutsideTheMachineIsItsOwnFile) {
  // The real executable's bytes, against which reads through the assigned path are compared.
  const std::string real = testsupport::Slurp("/proc/self/exe");
  ASSERT_GT(real.size(), 4u);
  // Runs once with no program_path (an empty string leaves the key out) and once with one staged;
  // both rounds get an assigned path.
  for (const char* staged : {"", "C:\\Setup\\VeltrisInstaller.exe"}) {
    machine_.Update([&](nlohmann::json& j) {
      if (*staged != 0) j["program_path"] = staged;
    });
    const std::wstring own = platform::OwnImagePath();
    ASSERT_TRUE(platform::AssignedOwnImagePath().has_value()) << staged;
    EXPECT_EQ(*platform::AssignedOwnImagePath(), own);
    HANDLE file = platform::CreateFileW(own.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << platform::GetLastError();
    LARGE_INTEGER size{};
    ASSERT_TRUE(platform::GetFileSizeEx(file, &size));
    EXPECT_EQ(static_cast<std::size_t>(size.QuadPart), real.size());
    LARGE_INTEGER tail{};
    // Seeks to size - 4 and compares the last four bytes; the size check above keeps this offset
    // from going negative.
    tail.QuadPart = size.QuadPart - 4;
    ASSERT_TRUE(platform::SetFilePointerEx(file, tail, nullptr, FILE_BEGIN));
    char last[4] = {};
    DWORD read = 0;
    ASSERT_TRUE(platform::ReadFile(file, last, 4, &read));
    EXPECT_EQ(std::string(last, read), real.substr(real.size() - 4));
    platform::CloseHandle(file);
    // Any spelling of the path names it.
    std::wstring upper = own;
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    // The upper-case spelling names the same file.
    EXPECT_NE(platform::GetFileAttributesW(upper.c_str()), INVALID_FILE_ATTRIBUTES);

    // Writing fails with a sharing violation and deleting fails with access denied, and the real
    // executable is left in place.
    EXPECT_EQ(platform::CreateFileW(own.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(platform::DeleteFileW(own.c_str()));
    EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::exists("/proc/self/exe"));
  }
  // A file staged at the assigned path stands for the program's file.
  const std::wstring own = platform::OwnImagePath();
  // Once a file is written at the assigned path, reads return its content instead of the
  // executable's.
  machine_.WriteFile(own, "staged");
  HANDLE staged = platform::CreateFileW(own.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(staged, INVALID_HANDLE_VALUE);
  char text[16] = {};
  DWORD read = 0;
  EXPECT_TRUE(platform::ReadFile(staged, text, sizeof(text), &read));
  EXPECT_EQ(std::string(text, read), "staged");
  platform::CloseHandle(staged);
  // Other paths of the folder are what they are.
  const std::wstring other = own.substr(0, own.find_last_of(L'\\')) + L"\\other.exe";
  EXPECT_EQ(platform::GetFileAttributesW(other.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
