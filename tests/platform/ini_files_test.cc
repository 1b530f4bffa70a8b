/*
 * Checks the layer's private profile calls against files written into a test machine. It covers
 * how GetPrivateProfileStringW and GetPrivateProfileIntW treat case, spaces, quotes, comments and
 * numbers, and how null section or key names list what a file holds. It also covers how
 * WritePrivateProfileStringW adds, replaces and deletes entries while keeping the file's encoding
 * and untouched lines. A bare file name resolves into C:\Windows, and a failed write leaves the
 * old contents in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ini_files.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

class IniFilesTest : public testsupport::MachineTest {
 protected:
  // Returns exactly the n characters the call reports, so the null separators of a listing stay
  // inside the string. The buffer has one slot more than size tells the call.
  std::wstring Get(const wchar_t* section, const wchar_t* key, const wchar_t* def = L"dflt",
                   const wchar_t* file = L"C:\\cfg\\a.ini", DWORD size = 260) {
    std::vector<wchar_t> buf(size + 1, L'#');
    DWORD n = platform::GetPrivateProfileStringW(section, key, def, buf.data(), size, file);
    return std::wstring(buf.data(), n);
  }
};

TEST_F(IniFilesTest, ReadsByWindowsRules) {
  machine_.WriteFile(L"C:\\cfg\\a.ini",
                     "; comment line\r\n"
                     "[Profile]\r\n"
                     "  config1 =  abc def  \r\n"
                     "config2=\"  quoted  \"\r\n"
                     ";config3=hidden\r\n"
                     "config5=1\r\n"
                     "hex=0x1F tail\r\n"
                     "neg=-42\r\n"
                     "word=abc\r\n"
                     "[ Other ]\n"
                     "config1=second\n");
  // Section and key match regardless of case. Spaces around key and value are dropped, while those
  // inside the value stay.
  EXPECT_EQ(Get(L"profile", L"CONFIG1"), L"abc def");
  // Enclosing double quotes are removed, but the spaces inside them stay.
  EXPECT_EQ(Get(L"Profile", L"config2"), L"  quoted  ");
  // A line starting with ; is a comment, so config3 is not found: the default comes back and the
  // last error is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(Get(L"Profile", L"config3"), L"dflt");
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get(L"Profile", L"config4", nullptr), L"");
  // A given default loses its trailing spaces.
  EXPECT_EQ(Get(L"Profile", L"config4", L"spaces   "), L"spaces");
  // Spaces inside the brackets are dropped, and bare LF line ends read like CRLF.
  EXPECT_EQ(Get(L"other", L"config1"), L"second");
  EXPECT_EQ(Get(L"Missing", L"config1"), L"dflt");
  EXPECT_EQ(Get(L"Profile", L"config1", L"", L"C:\\cfg\\none.ini"), L"");
  // A value longer than the buffer is cut to size - 1.
  EXPECT_EQ(Get(L"Profile", L"config1", L"", L"C:\\cfg\\a.ini", 4), L"abc");

  EXPECT_EQ(platform::GetPrivateProfileIntW(L"Profile", L"config5", 0, L"C:\\cfg\\a.ini"), 1u);
  // A 0x prefix is read as hex and parsing stops at the first non-digit, so "0x1F tail" gives 31.
  EXPECT_EQ(platform::GetPrivateProfileIntW(L"Profile", L"hex", 0, L"C:\\cfg\\a.ini"), 31u);
  // A negative value comes back as an unsigned number; the cast to int reads it as -42.
  EXPECT_EQ(static_cast<int>(platform::GetPrivateProfileIntW(L"Profile", L"neg", 0, L"C:\\cfg\\a.ini")), -42);
  // A value with no digits gives 0, not the default; only a missing key gets 7.
  EXPECT_EQ(platform::GetPrivateProfileIntW(L"Profile", L"word", 7, L"C:\\cfg\\a.ini"), 0u);
  EXPECT_EQ(platform::GetPrivateProfileIntW(L"Profile", L"absent", 7, L"C:\\cfg\\a.ini"), 7u);
}

TEST_F(IniFilesTest, EnumeratesSectionsAndKeys) {
  machine_.WriteFile(L"C:\\cfg\\a.ini", "[One]\na=1\nb=2\n[Two]\nc=3\n");
  // Each section name is followed by a null. The returned count, 8, leaves out the final
  // terminator.
  EXPECT_EQ(Get(nullptr, nullptr), std::wstring(L"One\0Two\0", 8));
  EXPECT_EQ(Get(L"one", nullptr), std::wstring(L"a\0b\0", 4));
  // Cut to fit: size - 2 characters, then two terminators.
  wchar_t buf[7];
  EXPECT_EQ(platform::GetPrivateProfileStringW(nullptr, nullptr, L"", buf, 7, L"C:\\cfg\\a.ini"), 5u);
  // Five characters fit: One, its separator, and the T of Two. The two terminators fill the last
  // two slots.
  EXPECT_EQ(std::wstring(buf, 7), std::wstring(L"One\0T\0\0", 7));
}

TEST_F(IniFilesTest, WritesCreateReplaceAndDelete) {
  const wchar_t* file = L"C:\\cfg\\w.ini";
  // Makes C:\cfg exist, since w.ini does not and the first write must create it.
  machine_.WriteFile(L"C:\\cfg\\keep.txt", "");
  ASSERT_TRUE(platform::WritePrivateProfileStringW(L"seq_time", L"timestamp", L"0", file));
  ASSERT_TRUE(platform::WritePrivateProfileStringW(L"app.exe", L"logid", L"1", file));
  // The section matches regardless of case, and the file keeps the first spelling, seq_time.
  ASSERT_TRUE(platform::WritePrivateProfileStringW(L"SEQ_TIME", L"other", L"x", file));
  // Replacing a key also takes the new spelling, as LOGID=2 in the expected text shows.
  ASSERT_TRUE(platform::WritePrivateProfileStringW(L"app.exe", L"LOGID", L"2", file));
  EXPECT_EQ(machine_.ReadFile(file), "[seq_time]\r\ntimestamp=0\r\nother=x\r\n[app.exe]\r\nLOGID=2\r\n");
  // A null value deletes one key. A null key below then deletes the whole section with its
  // remaining lines.
  ASSERT_TRUE(platform::WritePrivateProfileStringW(L"seq_time", L"timestamp", nullptr, file));
  EXPECT_EQ(Get(L"seq_time", L"timestamp", L"gone", file), L"gone");
  ASSERT_TRUE(platform::WritePrivateProfileStringW(L"seq_time", nullptr, nullptr, file));
  EXPECT_EQ(machine_.ReadFile(file), "[app.exe]\r\nLOGID=2\r\n");
  // Removing what is not there changes nothing and succeeds.
  EXPECT_TRUE(platform::WritePrivateProfileStringW(L"none", nullptr, nullptr, file));
  EXPECT_TRUE(platform::WritePrivateProfileStringW(L"app.exe", L"none", nullptr, file));
  EXPECT_EQ(machine_.ReadFile(file), "[app.exe]\r\nLOGID=2\r\n");

  // The missing folder is not created.
  EXPECT_FALSE(platform::WritePrivateProfileStringW(L"s", L"k", L"v", L"C:\\missing\\x.ini"));
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(platform::WritePrivateProfileStringW(nullptr, L"k", L"v", file));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(IniFilesTest, KeepsTheFilesEncodingAndOtherLines) {
  // UTF-16LE with a byte-order mark stays UTF-16LE.
  std::string utf16 = "\xFF\xFE" + platform::WideToUtf16LeBytes(L"; 注释\r\n[节]\r\n键=值\r\n\r\n[Next]\r\nz=1\r\n");
  machine_.WriteFile(L"C:\\cfg\\u16.ini", utf16);
  EXPECT_EQ(Get(L"节", L"键", L"", L"C:\\cfg\\u16.ini"), L"值");
  // The new key goes at the end of its section, before the blank line that ends it. Every other
  // line keeps its UTF-16LE bytes.
  ASSERT_TRUE(platform::WritePrivateProfileStringW(L"节", L"新", L"二", L"C:\\cfg\\u16.ini"));
  EXPECT_EQ(machine_.ReadFile(L"C:\\cfg\\u16.ini"),
            "\xFF\xFE" + platform::WideToUtf16LeBytes(L"; 注释\r\n[节]\r\n键=值\r\n新=二\r\n\r\n[Next]\r\nz=1\r\n"));

  // UTF-8 (with or without its mark) reads as UTF-8; a new file is UTF-8.
  machine_.WriteFile(L"C:\\cfg\\u8.ini", "\xEF\xBB\xBF[s]\nname=\xE5\xA2\xA8\n");
  EXPECT_EQ(Get(L"s", L"name", L"", L"C:\\cfg\\u8.ini"), L"墨");
  ASSERT_TRUE(platform::WritePrivateProfileStringW(L"s", L"k", L"舟", L"C:\\cfg\\new.ini"));
  // A new file gets no byte-order mark and CRLF line ends.
  EXPECT_EQ(machine_.ReadFile(L"C:\\cfg\\new.ini"), "[s]\r\nk=\xE8\x88\x9F\r\n");

  // Bytes that are not UTF-8 are the ANSI code page (1252 by default).
  machine_.WriteFile(L"C:\\cfg\\ansi.ini", "[s]\r\nname=caf\xE9\r\n");
  EXPECT_EQ(Get(L"s", L"name", L"", L"C:\\cfg\\ansi.ini"), L"caf\u00e9");
  ASSERT_TRUE(platform::WritePrivateProfileStringW(L"s", L"k", L"1", L"C:\\cfg\\ansi.ini"));
  // The untouched line keeps its single ANSI byte instead of being rewritten as UTF-8.
  EXPECT_EQ(machine_.ReadFile(L"C:\\cfg\\ansi.ini"), "[s]\r\nname=caf\xE9\r\nk=1\r\n");
}

TEST_F(IniFilesTest, FileWithoutFolderLiesInTheWindowsFolder) {
  machine_.WriteFile(L"C:\\Windows\\app.ini", "[s]\nk=win\n");
  EXPECT_EQ(Get(L"s", L"k", L"", L"app.ini"), L"win");
}

TEST_F(IniFilesTest, WriteFailsWithoutLosingTheFile) {
  machine_.WriteFile(L"C:\\cfg\\held.ini", "[s]\r\nk=old\r\n");
  // Share mode 0 keeps other opens out, so the write fails with ERROR_SHARING_VIOLATION.
  HANDLE h = platform::CreateFileW(L"C:\\cfg\\held.ini", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(platform::WritePrivateProfileStringW(L"s", L"k", L"new", L"C:\\cfg\\held.ini"));
  EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
  platform::CloseHandle(h);
  EXPECT_EQ(machine_.ReadFile(L"C:\\cfg\\held.ini"), "[s]\r\nk=old\r\n");

  testsupport::MachineSetup desc;
  // A second machine whose D: drive is described so the grown file cannot be stored. The write
  // reports ERROR_DISK_FULL and the old contents stay.
  desc.drives.push_back({'D', "fixed", "NTFS", true, "sata", 1u << 20, 20, false});
  testsupport::TempMachine small(desc);
  small.WriteFile(L"D:\\s.ini", "[s]\r\nk=1\r\n");
  EXPECT_FALSE(platform::WritePrivateProfileStringW(L"s", L"long", L"a value that does not fit", L"D:\\s.ini"));
  EXPECT_EQ(platform::GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(small.ReadFile(L"D:\\s.ini"), "[s]\r\nk=1\r\n");
}

}  // namespace
