/*
 * Tests the vreg tool against the platform registry calls made from this test process. Values the
 * tool writes are read back with RegOpenKeyExW and RegReadValue, and values written with
 * RegSetValueExW are printed by the tool. Spawn runs the tool with posix_spawn and this process's
 * environment, so both sides see the same test machine, and it returns the captured stdout with
 * the exit code. The cases cover type parsing and printing, exit codes, dump order, deletion, the
 * 32-bit view, writes on a non-elevated machine and writers in several processes.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

// posix_spawn takes the environment explicitly, and passing environ hands each child this
// process's variables.
extern char** environ;

namespace {

struct ToolRun {
  int code = -1;
  std::string out;
};

// Runs a program with the test machine in its environment, capturing stdout.
ToolRun Spawn(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // A failed pipe returns code -1 and empty output, the same result as a failed spawn.
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and both original descriptors are then closed
  // in the child so only fd 1 refers to the pipe.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ToolRun result;
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    // A return of 0 (end of file) or -1 ends the loop, and everything read so far is kept.
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string VregPath() { return testsupport::BuiltProgram("tools/vreg").string(); }

ToolRun Vreg(const std::vector<std::string>& args) { return Spawn(VregPath(), args); }

// Each int is truncated to one char, so 255 becomes the byte 0xFF.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// rc_out gets the open failure or else the read result, and on failure the returned value stays
// default-constructed. sam lets a caller add KEY_WOW64_32KEY to read the 32-bit view.
platform::RegValue ReadValue(HKEY root, const wchar_t* path, const wchar_t* name, LONG* rc_out = nullptr,
                             REGSAM sam = KEY_READ) {
  platform::RegValue v;
  HKEY key = nullptr;
  LONG rc = platform::RegOpenKeyExW(root, path, 0, sam, &key);
  if (rc == ERROR_SUCCESS) {
    rc = platform::RegReadValue(key, name, &v);
    platform::RegCloseKey(key);
  }
  if (rc_out != nullptr) *rc_out = rc;
  return v;
}

// Opens or creates the key, then sets the value, and returns the first code that is not
// ERROR_SUCCESS.
LONG WriteValue(HKEY root, const wchar_t* path, const wchar_t* name, DWORD type, const std::string& data) {
  HKEY key = nullptr;
  LONG rc = platform::RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = platform::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                static_cast<DWORD>(data.size()));
  platform::RegCloseKey(key);
  return rc;
}

class VregTest : public testsupport::MachineTest {};

// The type name is matched without case ("reg_expand_sz"). Numbers may be hex or negative: "-1" is
// stored as FF FF FF FF and printed unsigned as 4294967295. The QWORD is stored little-endian, so
// the bytes F0 DE BC 9A 78 56 34 12 are 0x123456789ABCDEF0. An empty REG_SZ is stored as the
// two-byte terminator, and a REG_MULTI_SZ argument separates strings with a literal
// backslash-zero. Data given as "hex:" is stored raw, and it is printed back as hex when it is not
// a terminated string or a full-width number. The empty name is the key's default value.
TEST_F(VregTest, EveryTypeRoundTripsBetweenTheToolAndTheCalls) {
  struct Case {
    std::string name, type, data;
    DWORD want_type;
    std::string want_bytes;
    std::string printed;  // what query prints back
  } cases[] = {
      {"Text", "REG_SZ", "C:\\Program Files\\Maker wörld", REG_SZ,
       platform::RegSzBytes(L"C:\\Program Files\\Maker w\u00f6rld"), "C:\\Program Files\\Maker wörld"},
      {"Empty", "REG_SZ", "", REG_SZ, Bytes({0, 0}), ""},
      {"Expand", "reg_expand_sz", "%TEMP%\\x", REG_EXPAND_SZ, platform::RegSzBytes(L"%TEMP%\\x"), "%TEMP%\\x"},
      {"Dword", "REG_DWORD", "0x10", REG_DWORD, Bytes({16, 0, 0, 0}), "16"},
      {"MinusOne", "REG_DWORD", "-1", REG_DWORD, Bytes({255, 255, 255, 255}), "4294967295"},
      {"Qword", "REG_QWORD", "1311768467463790320", REG_QWORD, Bytes({0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}),
       "1311768467463790320"},
      {"QwordMinusTwo", "REG_QWORD", "-2", REG_QWORD, Bytes({0xFE, 255, 255, 255, 255, 255, 255, 255}),
       "18446744073709551614"},
      {"Binary", "REG_BINARY", "00ff10", REG_BINARY, Bytes({0, 255, 16}), "00ff10"},
      {"NoBytes", "REG_BINARY", "", REG_BINARY, "", ""},
      {"Multi", "REG_MULTI_SZ", "one\\0two", REG_MULTI_SZ,
       platform::RegSzBytes(L"one") + platform::RegSzBytes(L"two") + Bytes({0, 0}), "one\\0two"},
      {"Unterminated", "REG_SZ", "hex:41004200", REG_SZ, Bytes({'A', 0, 'B', 0}), "hex:41004200"},
      {"Odd", "REG_SZ", "hex:410042", REG_SZ, Bytes({'A', 0, 'B'}), "hex:410042"},
      {"ShortQword", "REG_QWORD", "hex:0100", REG_QWORD, Bytes({1, 0}), "hex:0100"},
      {"None", "REG_NONE", "hex:07", REG_NONE, Bytes({7}), "hex:07"},
      {"", "REG_SZ", "the default", REG_SZ, platform::RegSzBytes(L"the default"), "the default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Vreg({"set", "HKLM\\Software\\Maker", c.name, c.type, c.data}).code, 0);
    // Read by this process what the tool's process wrote.
    LONG rc = 0;
    std::wstring name = platform::Utf8ToWide(c.name);
    auto v = ReadValue(HKEY_LOCAL_MACHINE, L"Software\\Maker", name.c_str(), &rc);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(v.type, c.want_type);
    EXPECT_EQ(v.data, c.want_bytes);
    // The query spells the root in full and the key in other case, so root names and key lookups
    // must match without case.
    ToolRun query = Vreg({"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\maker", c.name});
    EXPECT_EQ(query.code, 0);
    EXPECT_EQ(query.out, c.printed + "\n");
  }
}

TEST_F(VregTest, ReadsWhatTheCallsWrote) {
  ASSERT_EQ(WriteValue(HKEY_CURRENT_USER, L"Software\\Maker\\App", L"Version", REG_SZ, platform::RegSzBytes(L"1.2")),
            ERROR_SUCCESS);
  ASSERT_EQ(WriteValue(HKEY_CURRENT_USER, L"Software\\Maker\\App", L"Line", REG_SZ, platform::RegSzBytes(L"a\nb")),
            ERROR_SUCCESS);
  ASSERT_EQ(WriteValue(HKEY_CURRENT_USER, L"Software\\Maker\\App", L"", REG_QWORD, Bytes({5, 0, 0, 0, 0, 0, 0, 0})),
            ERROR_SUCCESS);
  ToolRun all = Vreg({"query", "HKCU\\Software\\Maker\\App"});
  EXPECT_EQ(all.code, 0);
  // Without a value name, query prints name, type and data separated by tabs for each value, in
  // the order written. A string holding a newline is printed as hex to keep one line per value:
  // 61000a0062000000 is 'a', newline, 'b' and the terminator in UTF-16LE.
  EXPECT_EQ(all.out,
            "Version\tREG_SZ\t1.2\n"
            "Line\tREG_SZ\thex:61000a0062000000\n"
            "\tREG_QWORD\t5\n");
  EXPECT_EQ(Vreg({"query", "hkcu\\software\\maker\\app", "version"}).out, "1.2\n");
  EXPECT_EQ(Vreg({"query", "HKCU\\Software\\Maker\\App", ""}).out, "5\n");
}

// Code 1 means a key or value is missing, and code 2 means the arguments or data could not be
// parsed. Code 2 covers a DWORD over 32 bits, a QWORD of 2^64, odd-length or non-hex binary,
// REG_NONE data without "hex:", an empty path component, deleting a bare root and dump with two
// keys.
TEST_F(VregTest, ExitCodes) {
  ASSERT_EQ(Vreg({"set", "HKCU\\Software\\Maker", "V", "REG_SZ", "x"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"query", "HKCU\\Software\\Missing"}, 1},
      {{"query", "HKCU\\Software\\Maker", "Missing"}, 1},
      {{"delete", "HKCU\\Software\\Maker", "Missing"}, 1},
      {{"delete", "HKCU\\Software\\Missing"}, 1},
      {{"delete", "HKCU\\Software\\Missing\\Deeper"}, 1},
      {{"dump", "HKCU\\Software\\Missing"}, 1},
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"query"}, 2},
      {{"query", "HKCU\\Software\\Maker", "V", "extra"}, 2},
      {{"set", "HKCU\\Software\\Maker", "V", "REG_SZ"}, 2},
      {{"set", "HKXX\\Software", "V", "REG_SZ", "x"}, 2},
      {{"set", "HKCU\\Software", "V", "REG_TEXT", "x"}, 2},
      {{"set", "HKCU\\Software", "V", "REG_DWORD", "4294967296"}, 2},
      {{"set", "HKCU\\Software", "V", "REG_DWORD", "12ab"}, 2},
      {{"set", "HKCU\\Software", "V", "REG_QWORD", "18446744073709551616"}, 2},
      {{"set", "HKCU\\Software", "V", "REG_BINARY", "abc"}, 2},
      {{"set", "HKCU\\Software", "V", "REG_BINARY", "zz"}, 2},
      {{"set", "HKCU\\Software", "V", "REG_NONE", "text"}, 2},
      {{"set", "HKCU\\\\Software", "V", "REG_SZ", "x"}, 2},
      {{"delete", "HKCU"}, 2},
      {{"dump", "HKCU", "HKLM"}, 2},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(Vreg(c.args).code, c.code) << shown;
  }
  // Nothing was written by the refused calls.
  EXPECT_EQ(Vreg({"query", "HKCU\\Software"}).out, "");
}

TEST_F(VregTest, DumpPrintsEveryKeyAndValueBelowTheKey) {
  ASSERT_EQ(Vreg({"set", "HKCU\\Software\\Maker", "Top", "REG_DWORD", "1"}).code, 0);
  ASSERT_EQ(Vreg({"set", "HKCU\\Software\\Maker\\b\\Deep", "", "REG_SZ", "d"}).code, 0);
  ASSERT_EQ(Vreg({"set", "HKCU\\Software\\Maker\\A", "Name With Space", "REG_BINARY", "0102"}).code, 0);
  ASSERT_EQ(Vreg({"set", "HKCU\\Software\\Other", "X", "REG_SZ", "no"}).code, 0);
  ToolRun dump = Vreg({"dump", "HKCU\\Software\\Maker"});
  EXPECT_EQ(dump.code, 0);
  // Each key prints its path line, then its values as path, name, type and data, then its subkeys
  // depth-first in case-insensitive order ("A" before "b"). Key b is listed though it holds no
  // values, and the sibling Other is left out.
  EXPECT_EQ(dump.out,
            "HKCU\\Software\\Maker\n"
            "HKCU\\Software\\Maker\tTop\tREG_DWORD\t1\n"
            "HKCU\\Software\\Maker\\A\n"
            "HKCU\\Software\\Maker\\A\tName With Space\tREG_BINARY\t0102\n"
            "HKCU\\Software\\Maker\\b\n"
            "HKCU\\Software\\Maker\\b\\Deep\n"
            "HKCU\\Software\\Maker\\b\\Deep\t\tREG_SZ\td\n");
  // Without a key: the machine's and the user's keys.
  ToolRun all = Vreg({"dump"});
  EXPECT_EQ(all.code, 0);
  EXPECT_NE(all.out.find("HKLM\\SOFTWARE\\Classes\n"), std::string::npos);
  EXPECT_NE(all.out.find("HKCU\\Software\\Other\tX\tREG_SZ\tno\n"), std::string::npos);
}

TEST_F(VregTest, DeletesValuesAndWholeKeys) {
  ASSERT_EQ(Vreg({"set", "HKCU\\Software\\Maker\\Sub\\Deeper", "v", "REG_SZ", "x"}).code, 0);
  ASSERT_EQ(Vreg({"set", "HKCU\\Software\\Maker", "a", "REG_SZ", "1"}).code, 0);
  ASSERT_EQ(Vreg({"set", "HKCU\\Software\\Maker", "b", "REG_SZ", "2"}).code, 0);
  // The value name matches without case, so "A" removes "a" and leaves "b".
  EXPECT_EQ(Vreg({"delete", "HKCU\\Software\\Maker", "A"}).code, 0);
  LONG rc = 0;
  ReadValue(HKEY_CURRENT_USER, L"Software\\Maker", L"a", &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  ReadValue(HKEY_CURRENT_USER, L"Software\\Maker", L"b", &rc);
  EXPECT_EQ(rc, ERROR_SUCCESS);
  // Deleting without a value name removes the key and every subkey below it.
  EXPECT_EQ(Vreg({"delete", "HKCU\\SOFTWARE\\MAKER"}).code, 0);
  ReadValue(HKEY_CURRENT_USER, L"Software\\Maker\\Sub\\Deeper", L"v", &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Vreg({"query", "HKCU\\Software\\Maker"}).code, 1);
}

TEST_F(VregTest, ThirtyTwoBitFlagUsesTheOtherView) {
  // --32 is accepted before the command or after its arguments, and it selects a view kept apart
  // from the default one.
  ASSERT_EQ(Vreg({"--32", "set", "HKLM\\Software\\Maker", "View", "REG_SZ", "32"}).code, 0);
  ASSERT_EQ(Vreg({"set", "HKLM\\Software\\Maker", "View", "REG_SZ", "64"}).code, 0);
  EXPECT_EQ(Vreg({"query", "HKLM\\Software\\Maker", "View", "--32"}).out, "32\n");
  EXPECT_EQ(Vreg({"query", "HKLM\\Software\\Maker", "View"}).out, "64\n");
  auto v = ReadValue(HKEY_LOCAL_MACHINE, L"Software\\Maker", L"View", nullptr, KEY_READ | KEY_WOW64_32KEY);
  EXPECT_EQ(v.data, platform::RegSzBytes(L"32"));
  // The 32-bit view's keys appear under WOW6432Node when dumped from the default view.
  EXPECT_EQ(Vreg({"dump", "HKLM\\Software\\WOW6432Node"}).out,
            "HKLM\\Software\\WOW6432Node\n"
            "HKLM\\Software\\WOW6432Node\\Maker\n"
            "HKLM\\Software\\WOW6432Node\\Maker\tView\tREG_SZ\t32\n");
  EXPECT_EQ(Vreg({"--32", "delete", "HKLM\\Software\\Maker"}).code, 0);
  EXPECT_EQ(Vreg({"--32", "query", "HKLM\\Software\\Maker"}).code, 1);
  // Deleting the 32-bit key leaves the value in the default view.
  EXPECT_EQ(Vreg({"query", "HKLM\\Software\\Maker", "View"}).out, "64\n");
}

TEST_F(VregTest, WritesTheMachineKeysOfANonElevatedMachine) {
  machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });
  // This process is refused a machine-key write once elevated is false, yet the tool's write below
  // succeeds and this process can then read the value.
  EXPECT_EQ(WriteValue(HKEY_LOCAL_MACHINE, L"Software\\Maker", L"V", REG_SZ, platform::RegSzBytes(L"x")),
            ERROR_ACCESS_DENIED);
  ASSERT_EQ(Vreg({"set", "HKLM\\Software\\Maker", "V", "REG_SZ", "staged"}).code, 0);
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, L"Software\\Maker", L"V").data, platform::RegSzBytes(L"staged"));
}

TEST_F(VregTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kEach = 25;
  // Two shells, each running the tool again and again, while this process
  // writes too.
  std::vector<pid_t> shells;
  for (const char* who : {"p", "q"}) {
    // Each shell runs the tool 25 times, and "|| exit 9" makes any failed run end the shell with a
    // nonzero code.
    std::string script = "i=0; while [ $i -lt " + std::to_string(kEach) + " ]; do i=$((i+1)); \"" + VregPath() +
                         "\" set 'HKCU\\Software\\Race' " + who + "$i REG_DWORD $i || exit 9; done";
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    shells.push_back(pid);
  }
  for (int i = 1; i <= kEach; ++i) {
    std::wstring name = L"me" + std::to_wstring(i);
    EXPECT_EQ(WriteValue(HKEY_CURRENT_USER, L"Software\\Race", name.c_str(), REG_DWORD, Bytes({i, 0, 0, 0})),
              ERROR_SUCCESS);
  }
  for (pid_t pid : shells) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Race", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(platform::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                                       nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  platform::RegCloseKey(key);
  // 25 values from each shell plus 25 from this loop make 75, so any write lost between
  // overlapping writers lowers the count.
  EXPECT_EQ(values, static_cast<DWORD>(3 * kEach));
  // q25 is the last value written by the second shell.
  auto v = ReadValue(HKEY_CURRENT_USER, L"Software\\Race", L"q25");
  EXPECT_EQ(v.data, Bytes({25, 0, 0, 0}));
}

}  // namespace
