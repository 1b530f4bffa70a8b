#include "tests/support/stand_in.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/handles.h"
#include "platform/kernel_objects.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

// 'text' for the shell, with embedded single quotes escaped.
std::string ShellQuote(std::string_view text) {
  // For example, it's becomes 'it'\''s': the quote is closed, an escaped quote is added, then the
  // quote reopens.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

fs::path PlaceStandIn(const TempMachine& machine, std::wstring_view windows_path, const StandInOptions& options) {
  fs::path host = machine.Host(windows_path);
  fs::path record = host;
  record += ".record";
  std::ostringstream s;
  // The record is argc, each argument, then six values, each followed by a NUL. It is written to
  // "<record>.tmp" and moved into place, so a reader never sees half a record.
  s << "#!/bin/sh\n"
    << "rec=" << ShellQuote(record.string()) << "\n"
    << "{\n"
    << "  printf '%s\\0' \"$#\"\n"
    << "  for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n"
    << "  printf '%s\\0' \"$PLATFORM_IMAGE_PATH\" \"$PLATFORM_COMMAND_LINE\" \"$(pwd -P)\" "
       "\"${PLATFORM_NOT_ELEVATED:-0}\" \"$"
    << platform::MachineEnvVar() << "\" \"$$\"\n"
    << "} > \"$rec.tmp\" 2>/dev/null && mv -f \"$rec.tmp\" \"$rec\" 2>/dev/null\n";
  if (!options.stdout_text.empty()) s << "printf '%s' " << ShellQuote(options.stdout_text) << "\n";
  // A sleep_ms of 1500 gives "sleep 1.500".
  if (options.sleep_ms > 0) s << fmt::format("sleep {}.{:03}\n", options.sleep_ms / 1000, options.sleep_ms % 1000);
  if (options.stay_alive) {
    // The script polls every 0.1 s and ends once the machine's root folder is gone.
    s << "root=" << ShellQuote(machine.root().string()) << "\n"
      << "while [ -d \"$root\" ]; do sleep 0.1; done\n";
  }
  // A shell exit code holds only 0 to 255, so a larger code is written to PLATFORM_EXIT_FILE when
  // that variable is set.
  if (options.exit_code > 255) {
    s << "[ -n \"$PLATFORM_EXIT_FILE\" ] && printf '%s' " << options.exit_code << " > \"$PLATFORM_EXIT_FILE\"\n";
  }
  // Only the low byte is kept; 300 exits with 44.
  s << "exit " << (options.exit_code & 0xFFu) << "\n";
  fs::path written = machine.WriteFile(windows_path, s.str());
  // owner_all includes execute, so the owner can run the script directly.
  fs::permissions(written, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return written;
}

std::optional<StandInRecord> ReadStandInRecord(const fs::path& script) {
  fs::path record_path = script;
  record_path += ".record";
  std::ifstream in(record_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> fields;
  size_t start = 0;
  // A trailing piece without a NUL is ignored.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) break;
    fields.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (fields.empty()) return std::nullopt;
  size_t argc = std::stoul(fields[0]);
  // The count must be exact: argc=2 needs 9 fields, and anything else yields nothing.
  if (fields.size() != 1 + argc + 6) return std::nullopt;
  StandInRecord r;
  r.arguments.assign(fields.begin() + 1, fields.begin() + 1 + static_cast<long>(argc));
  size_t k = 1 + argc;
  r.image_path = fields[k];
  r.command_line = fields[k + 1];
  r.cwd = fields[k + 2];
  r.not_elevated = fields[k + 3] == "1";
  r.machine_root = fields[k + 4];
  r.process_id = std::stoi(fields[k + 5]);
  return r;
}

std::optional<StandInRecord> WaitForStandInRecord(const fs::path& script, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    auto record = ReadStandInRecord(script);
    // After the deadline, the result is whatever the last read returned, possibly nothing.
    if (record || std::chrono::steady_clock::now() >= deadline) return record;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int RunPlatformProbe(const std::string& args, std::string* output) {
  const std::string probe = BuiltProgram("stand_ins/platform_probe").string();
  // 2>&1 merges standard error into output. args is passed to the shell unquoted.
  FILE* pipe = ::popen((probe + " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
  // pclose gives a wait status, not a bare exit code.
  return ::pclose(pipe);
}

fs::path PlaceBuiltFile(const TempMachine& machine, std::wstring_view windows_path, const std::string& built_relative) {
  fs::path host = machine.Host(windows_path);
  fs::create_directories(host.parent_path());
  fs::copy_file(BuiltProgram(built_relative), host, fs::copy_options::overwrite_existing);
  fs::permissions(host, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return host;
}

DWORD RunChildProgram(platform::ChildElevation elevation, const std::wstring& program,
                      const std::vector<std::wstring>& args) {
  // The program and each argument are wrapped in double quotes as they stand.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& a : args) line += L" \"" + a + L"\"";
  platform::STARTUPINFOW si;
  platform::PROCESS_INFORMATION pi;
  if (!platform::CreateProcessWithElevation(elevation, nullptr, line.c_str(), FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "start: " << platform::GetLastError();
    // 0xFFFFFFFF marks "not started" alongside the recorded test failure.
    return 0xFFFFFFFFu;
  }
  EXPECT_EQ(platform::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0xFFFFFFFFu;
  platform::GetExitCodeProcess(pi.hProcess, &code);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
  return code;
}

}  // namespace testsupport
