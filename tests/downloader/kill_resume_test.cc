// A download killed with SIGKILL resumes from its index file in a new run.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloader/rill.h"
#include "tests/support/host_files.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_machine.h"

extern char** environ;

namespace {

using rill::Result;

// Starts a program; its standard error goes to `stderr_path`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& stderr_path = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Stored bytes of every slice in the index, or nothing while it is absent.
std::vector<std::int64_t> IndexCapacities(const std::filesystem::path& index) {
  const std::string text = testsupport::Slurp(index);
  if (text.size() <= 29) return {};
  std::vector<std::int64_t> out;
  try {
    auto j = nlohmann::json::parse(text.substr(29));
    for (const auto& s : j.at("slices")) out.push_back(s.at("capacity").get<std::int64_t>());
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

class RillKillResume : public testsupport::MachineTest {};

TEST_F(RillKillResume, SecondRunResumesAfterSigkill) {
  const std::int64_t size = 4 * 1024 * 1024;
  rilltest::ScriptServer server;
  // Each slice's answer stops a quarter of the way into its half and holds
  // the connection: the run cannot finish, so the kill always lands in the
  // middle of the download however slow or fast the machine is.
  rilltest::Route stalled;
  stalled.pattern_size = size;
  stalled.stall_after = size / 8;
  server.Set("/blob", stalled);

  std::string tool = testsupport::BuiltProgram("tools/rill_fetch").string();
  pid_t pid = Spawn({tool, server.Url("/blob"), "C:\\dl\\blob.bin", "--threads", "2", "--slice-count", "2"});
  ASSERT_GT(pid, 0);
  auto index = machine_.Host(L"C:\\dl\\blob.bin.rillindex");
  // Waits until the index shows both slices under way; the stall holds the
  // run there, so the bound only ends a run that never gets that far.
  std::vector<std::int64_t> caps;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    caps = IndexCapacities(index);
    if (caps.size() == 2 && caps[0] > 0 && caps[1] > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(WaitExit(pid), 128 + SIGKILL);
  ASSERT_EQ(caps.size(), 2u);
  ASSERT_GT(caps[0], 0);
  ASSERT_GT(caps[1], 0);
  server.ReleaseStalls();
  // The last index the killed run wrote; a write torn by the kill reads as
  // no index, and the next run then starts afresh.
  caps = IndexCapacities(index);
  if (caps.size() != 2) caps = {0, 0};
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(L"C:\\dl\\blob.bin")));

  rilltest::Route fast;
  fast.pattern_size = size;
  server.Set("/blob", fast);
  size_t before = server.Log().size();
  rill::Rill again;
  again.options().thread_count = 2;
  again.options().slice_policy = 2;
  again.options().slice_parameter = 2;
  auto f = again.start(server.Url("/blob"), "C:\\dl\\blob.bin", nullptr, nullptr, nullptr);
  ASSERT_EQ(f.get(), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\blob.bin"), rilltest::PatternBytes(0, size));
  std::vector<std::string> ranges;
  auto log = server.Log();
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].method == "GET") ranges.push_back(log[i].range);
  }
  // Each slice asks for what it lacks; one the killed run had filled (a kill
  // between the last write and the finish) asks for nothing.
  std::vector<std::string> expected;
  for (int i = 0; i < 2; ++i) {
    const std::int64_t begin = i * (size / 2) + caps[i];
    const std::int64_t end = (i + 1) * (size / 2) - 1;
    if (begin <= end) expected.push_back("bytes=" + std::to_string(begin) + "-" + std::to_string(end));
  }
  std::sort(ranges.begin(), ranges.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ranges, expected);
}

TEST_F(RillKillResume, ToolPrintsTheResultAndExitsWithItsCode) {
  rilltest::ScriptServer server;
  rilltest::Route r;
  r.body = "hello";
  server.Set("/h", r);
  std::string tool = testsupport::BuiltProgram("tools/rill_fetch").string();
  pid_t ok = Spawn({tool, server.Url("/h"), "C:\\h.txt", "--hash-type", "md5", "--expected-hash",
                    "5d41402abc4b2a76b9719d911017c592"});
  ASSERT_GT(ok, 0);
  EXPECT_EQ(WaitExit(ok), 0);
  EXPECT_EQ(machine_.ReadFile(L"C:\\h.txt"), "hello");
  pid_t bad = Spawn({tool, server.Url("/h"), "C:\\h2.txt", "--hash-type", "crc32", "--expected-hash", "00000000"});
  ASSERT_GT(bad, 0);
  EXPECT_EQ(WaitExit(bad), static_cast<int>(Result::HASH_VERIFY_NOT_PASS));
  pid_t missing = Spawn({tool, server.Url("/nothing"), "C:\\h3.txt"});
  EXPECT_EQ(WaitExit(missing), static_cast<int>(Result::FETCH_FILE_INFO_FAILED));
}

// A server that stops sending after a while would hold the download forever;
// the tool's low-speed abort ends each attempt, and the run fails once the
// slice has used up its attempts.
TEST_F(RillKillResume, ToolsLowSpeedAbortEndsAStalledDownload) {
  rilltest::ScriptServer server;
  rilltest::Route stall;
  stall.pattern_size = 1024 * 1024;
  stall.stall_after = 64 * 1024;
  server.Set("/stall", stall);
  std::string tool = testsupport::BuiltProgram("tools/rill_fetch").string();
  std::string err = (machine_.root() / "rill_fetch.err").string();
  pid_t pid = Spawn({tool, server.Url("/stall"), "C:\\s.bin", "--min-speed", "1000000", "--min-speed-time", "1"}, err);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid), static_cast<int>(Result::SLICE_DOWNLOAD_FAILED));
  size_t attempts = 0;
  for (const auto& r : server.Log()) attempts += r.method == "GET" ? 1 : 0;
  EXPECT_EQ(attempts, 3u);
  // Its progress lines tell the bytes, the speed, the running transfers and
  // what is left.
  const std::string text = testsupport::Slurp(err);
  EXPECT_NE(text.find("progress: 65536/1048576 ("), std::string::npos) << text;
  EXPECT_NE(text.find(", slices running 1, 960.0 KiB left\n"), std::string::npos) << text;
  // --min-speed-time alone has nothing to time.
  EXPECT_EQ(WaitExit(Spawn({tool, server.Url("/stall"), "C:\\s.bin", "--min-speed-time", "1"})), 2);
  server.ReleaseStalls();
}

}  // namespace
