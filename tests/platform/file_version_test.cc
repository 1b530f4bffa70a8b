/*
 * Checks the version-resource calls on files of the machine. Setup.exe is a link to the running
 * test program, so its block carries the build's TEST_FILE_VERSION. Other files answer either with
 * a version staged in the machine setup or with the codes Windows gives when there is no version.
 * The helpers read a block the way a Windows program does: ask the size, allocate that many bytes,
 * fetch the block, then look up sub-blocks by path with VerQueryValueW.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_version.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

// The fixed file version of a file, read the way a Windows program reads it;
// "1.0.0.0" when any step fails.
std::string FixedVersionOf(const std::wstring& path) {
  // Starts nonzero so the check below proves that the size call writes zero into it.
  DWORD handle = 1;
  DWORD size = platform::GetFileVersionInfoSizeW(path.c_str(), &handle);
  // A zero size is the failure signal, and the fixed version then falls back.
  if (size == 0) return "1.0.0.0";
  EXPECT_EQ(handle, 0u);
  std::vector<unsigned char> data(size, 0);
  if (!platform::GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return "1.0.0.0";
  void* p = nullptr;
  UINT len = 0;
  // The root sub-block "\" is the VS_FIXEDFILEINFO; the length check stops a read past what was
  // returned.
  if (!platform::VerQueryValueW(data.data(), L"\\", &p, &len) || len < sizeof(VS_FIXEDFILEINFO)) return "1.0.0.0";
  auto* info = static_cast<const VS_FIXEDFILEINFO*>(p);
  EXPECT_EQ(info->dwSignature, VS_FFI_SIGNATURE);
  return fmt::format("{}.{}.{}.{}", info->dwFileVersionMS >> 16, info->dwFileVersionMS & 0xFFFF,
                     info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF);
}

// The "FileVersion" text of a file through its first translation; empty when
// any step fails.
std::wstring FileVersionStringOf(const std::wstring& path) {
  DWORD size = platform::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  if (size == 0) return {};
  std::vector<unsigned char> data(size, 0);
  if (!platform::GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return {};
  void* p = nullptr;
  UINT len = 0;
  // Translation holds pairs of WORDs, language then code page; at least 4 bytes means one pair.
  if (!platform::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &p, &len) || len < 4) return {};
  auto* words = static_cast<const WORD*>(p);
  // Joins the pair into the eight-hex-digit key: 0x0409 and 1200 (0x04b0) give 040904b0.
  unsigned long lang_cp = static_cast<unsigned long>(words[0]) * 0x10000 + words[1];
  std::wstring sub = platform::Utf8ToWide(fmt::format("\\StringFileInfo\\{:08x}\\FileVersion", lang_cp));
  if (!platform::VerQueryValueW(data.data(), sub.c_str(), &p, &len)) return {};
  // len counts wide characters including the terminator (the block test checks len is wcslen + 1),
  // so trailing nulls are cut off.
  std::wstring value(static_cast<const wchar_t*>(p), len);
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

// The running test program placed in the machine, as a link.
class FileVersionTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    auto host = machine_.Host(L"C:\\Program Files\\App\\Setup.exe");
    std::filesystem::create_directories(host.parent_path());
    // Reading the /proc/self/exe link gives the running test binary, so the layer reads this
    // program's own version resource.
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), host);
    // Begins like an executable but carries no version, for the ERROR_RESOURCE_TYPE_NOT_FOUND
    // case.
    machine_.WriteFile(L"C:\\Program Files\\App\\other.exe", "MZ not this program");
  }
};

TEST_F(FileVersionTest, OwnFileCarriesTheBuildsVersion) {
  EXPECT_EQ(platform::GetOwnFileVersion().ToString(), TEST_FILE_VERSION);
  // Path lookup ignores case.
  EXPECT_EQ(FixedVersionOf(L"C:\\program files\\APP\\setup.EXE"), TEST_FILE_VERSION);
  EXPECT_EQ(FileVersionStringOf(L"C:\\Program Files\\App\\Setup.exe"), platform::Utf8ToWide(TEST_FILE_VERSION));
}

TEST_F(FileVersionTest, BlockAnswersTheSubBlocksWindowsAnswers) {
  const wchar_t* path = L"C:\\Program Files\\App\\Setup.exe";
  DWORD size = platform::GetFileVersionInfoSizeW(path, nullptr);
  ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));
  std::vector<unsigned char> data(size, 0);
  ASSERT_TRUE(platform::GetFileVersionInfoW(path, 0, size, data.data()));
  void* p = nullptr;
  UINT len = 0;
  ASSERT_TRUE(platform::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &p, &len));
  ASSERT_EQ(len, 4u);
  // This single translation yields the 040904b0 key used below.
  EXPECT_EQ(static_cast<const WORD*>(p)[0], 0x0409);
  EXPECT_EQ(static_cast<const WORD*>(p)[1], 1200);
  // Sub-block names and the hex key match in any case.
  ASSERT_TRUE(platform::VerQueryValueW(data.data(), L"\\stringfileinfo\\040904B0\\productversion", &p, &len));
  EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(p)), platform::Utf8ToWide(TEST_FILE_VERSION));
  EXPECT_EQ(len, std::wcslen(static_cast<const wchar_t*>(p)) + 1);

  // A value absent from the block, a translation that is not listed, the bare VarFileInfo node and
  // an unknown path all fail.
  for (const wchar_t* missing : {L"\\StringFileInfo\\040904b0\\CompanyName", L"\\StringFileInfo\\080404b0\\FileVersion",
                                 L"\\VarFileInfo", L"\\Nothing\\Here"}) {
    EXPECT_FALSE(platform::VerQueryValueW(data.data(), missing, &p, &len)) << platform::WideToUtf8(missing);
  }
  std::vector<unsigned char> zeroed(size, 0);
  // A buffer of zeros is not a version block, so even the root lookup fails.
  EXPECT_FALSE(platform::VerQueryValueW(zeroed.data(), L"\\", &p, &len));
}

TEST_F(FileVersionTest, FilesWithoutAVersionFailAsWindowsDoes) {
  struct Case {
    const wchar_t* path;
    DWORD error;
  };
  // A folder answers like a file without a version. A missing file and a missing parent folder
  // keep their own codes, and an empty path is a parameter error.
  const Case cases[] = {
      {L"C:\\Program Files\\App\\other.exe", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {L"C:\\Program Files\\App", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {L"C:\\Program Files\\App\\missing.exe", ERROR_FILE_NOT_FOUND},
      {L"C:\\No Such Folder\\Setup.exe", ERROR_PATH_NOT_FOUND},
      {L"", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.path));
    platform::SetLastError(0);
    EXPECT_EQ(platform::GetFileVersionInfoSizeW(c.path, nullptr), 0u);
    EXPECT_EQ(platform::GetLastError(), c.error);
    unsigned char buf[512] = {};
    // The fetch fails too, with a buffer of any size.
    EXPECT_FALSE(platform::GetFileVersionInfoW(c.path, 0, sizeof(buf), buf));
    // Both helpers fall back to their defaults.
    EXPECT_EQ(FixedVersionOf(c.path), "1.0.0.0");
    EXPECT_EQ(FileVersionStringOf(c.path), L"");
  }
}

TEST_F(FileVersionTest, ShortBufferIsRefused) {
  const wchar_t* path = L"C:\\Program Files\\App\\Setup.exe";
  DWORD size = platform::GetFileVersionInfoSizeW(path, nullptr);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> data(size, 0);
  // One byte short of the size that was asked for is refused with ERROR_INSUFFICIENT_BUFFER.
  EXPECT_FALSE(platform::GetFileVersionInfoW(path, 0, size - 1, data.data()));
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace

namespace {

TEST(FileVersionStagedTest, OtherFilesAnswerWithTheStagedVersion) {
  testsupport::MachineSetup desc;
  // Staged versions are keyed by Windows path; the file's content, only MZ, carries none.
  desc.extra["file_versions"] = {{"C:\\Tools\\Setup.exe", "3.0.87.12"}};
  testsupport::TempMachine machine(desc);
  machine.WriteFile(L"C:\\Tools\\Setup.exe", "MZ");
  DWORD handle = 7;
  // Found through another case; the handle value is passed on to the fetch as the size call left
  // it.
  const DWORD size = platform::GetFileVersionInfoSizeW(L"C:\\TOOLS\\setup.exe", &handle);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(platform::GetFileVersionInfoW(L"C:\\TOOLS\\setup.exe", handle, size, block.data()));
  void* value = nullptr;
  UINT len = 0;
  ASSERT_TRUE(platform::VerQueryValueW(block.data(), L"\\", &value, &len));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwFileVersionMS, (3u << 16) | 0u);
  EXPECT_EQ(fixed->dwFileVersionLS, (87u << 16) | 12u);
  ASSERT_TRUE(platform::VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &value, &len));
  EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), L"3.0.87.12");
  // A file in the same folder with no staged version still answers as having none.
  machine.WriteFile(L"C:\\Tools\\Other.exe", "MZ");
  EXPECT_EQ(platform::GetFileVersionInfoSizeW(L"C:\\Tools\\Other.exe", nullptr), 0u);
  EXPECT_EQ(platform::GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

}  // namespace
