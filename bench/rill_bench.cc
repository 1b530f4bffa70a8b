// Downloader figures on loopback, each measured in one run:
//   throughput of a 256 MiB file against `curl -o` from the same server;
//   a server that throttles each connection: N slices against one;
//   resident memory during a 1 GiB download;
//   kill-and-resume at random points with rill_fetch.
// Run by hand: ./build/bench/rill_bench (needs about 1.5 GiB of free disk).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloader/rill.h"
#include "platform/machine.h"
#include "tests/support/script_server.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// A machine in a temporary folder for the whole program.
struct BenchMachine {
  fs::path root;
  explicit BenchMachine(double time_scale) {
    std::string templ = (fs::temp_directory_path() / "rillbench-XXXXXX").string();
    root = mkdtemp(templ.data());
    fs::create_directories(root / "drive_c");
    std::ofstream(root / "machine.json") << nlohmann::json{{"time_scale", time_scale}}.dump();
    platform::SetMachineRoot(root);
  }
  ~BenchMachine() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path C(const std::string& name) const { return root / "drive_c" / name; }
};

rill::Result Download(const std::string& url, const std::string& target, int threads, std::int64_t slices) {
  rill::Rill r;
  r.options().thread_count = threads;
  if (slices > 0) {
    r.options().slice_policy = 2;
    r.options().slice_parameter = slices;
  }
  return r.start(url, target, nullptr, nullptr, nullptr).get();
}

bool SameAsPattern(const fs::path& p, std::int64_t size) {
  std::ifstream in(p, std::ios::binary);
  std::string buf(static_cast<size_t>(kMiB), '\0');
  for (std::int64_t off = 0; off < size; off += kMiB) {
    std::int64_t n = std::min(kMiB, size - off);
    in.read(buf.data(), n);
    if (in.gcount() != n) return false;
    if (buf.compare(0, static_cast<size_t>(n), rilltest::PatternBytes(off, n)) != 0) return false;
  }
  return in.peek() == EOF;
}

void BM_Curl256MiB(benchmark::State& state) {
  BenchMachine m(1.0);
  rilltest::ScriptServer server;
  rilltest::Route r;
  r.pattern_size = 256 * kMiB;
  server.Set("/f", r);
  std::string cmd = "curl -s -o '" + m.C("curl.bin").string() + "' " + server.Url("/f");
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * r.pattern_size);
}

void BM_Rill256MiB(benchmark::State& state) {
  BenchMachine m(1.0);
  rilltest::ScriptServer server;
  rilltest::Route r;
  r.pattern_size = 256 * kMiB;
  server.Set("/f", r);
  const int slices = static_cast<int>(state.range(0));
  for (auto _ : state) {
    fs::remove(m.C("r.bin"));
    if (Download(server.Url("/f"), "C:\\r.bin", slices, slices) != rill::Result::SUCCESSED) {
      state.SkipWithError("download failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * r.pattern_size);
  state.counters["correct"] = SameAsPattern(m.C("r.bin"), r.pattern_size) ? 1 : 0;
}

// Each connection is held to 4 MiB/s: N slices should reach about N times it.
void BM_RillThrottled(benchmark::State& state) {
  BenchMachine m(1.0);
  rilltest::ScriptServer server;
  rilltest::Route r;
  r.pattern_size = 16 * kMiB;
  r.rate = 4 * kMiB;
  server.Set("/f", r);
  const int slices = static_cast<int>(state.range(0));
  for (auto _ : state) {
    fs::remove(m.C("t.bin"));
    if (Download(server.Url("/f"), "C:\\t.bin", slices, slices) != rill::Result::SUCCESSED) {
      state.SkipWithError("download failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * r.pattern_size);
}

std::int64_t RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

void BM_Rill1GiBResidentMemory(benchmark::State& state) {
  BenchMachine m(1.0);
  rilltest::ScriptServer server;
  rilltest::Route r;
  r.pattern_size = 1024 * kMiB;
  server.Set("/f", r);
  std::int64_t base = RssKiB();
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> peak{0};
  std::thread sampler([&] {
    while (!done) {
      std::int64_t v = RssKiB();
      if (v > peak) peak = v;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (auto _ : state) {
    fs::remove(m.C("big.bin"));
    if (Download(server.Url("/f"), "C:\\big.bin", 4, 0) != rill::Result::SUCCESSED) {
      state.SkipWithError("download failed");
    }
  }
  done = true;
  sampler.join();
  state.SetBytesProcessed(state.iterations() * r.pattern_size);
  state.counters["rss_base_MiB"] = static_cast<double>(base) / 1024.0;
  state.counters["rss_peak_MiB"] = static_cast<double>(peak.load()) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(peak.load() - base) / 1024.0;
  fs::remove(m.C("big.bin"));
}

std::int64_t IndexStored(const fs::path& index) {
  std::ifstream in(index, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() <= 29) return 0;
  try {
    std::int64_t total = 0;
    for (const auto& s : nlohmann::json::parse(text.substr(29)).at("slices")) total += s.at("capacity").get<std::int64_t>();
    return total;
  } catch (const std::exception&) {
    return 0;
  }
}

// rill_fetch killed at random points; each new run resumes from the index.
// "refetched" is what the server sent beyond the file size; "bound" is, per
// kill, what the server had sent in that run beyond the progress the index
// recorded (bytes received since the last index write, plus bytes in flight).
void BM_RillKillAndResume(benchmark::State& state) {
  BenchMachine m(0.02);  // index written every 200 ms
  rilltest::ScriptServer server;
  rilltest::Route r;
  r.pattern_size = 128 * kMiB;
  r.rate = 16 * kMiB;
  server.Set("/f", r);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(300, 1200);
  int kills = 0;
  std::int64_t bound = 0;
  bool ok = false;
  for (auto _ : state) {
    for (int round = 0; round < 6; ++round) {
      std::int64_t stored_before = IndexStored(m.C("k.bin.rillindex"));
      std::int64_t sent_before = server.BodyBytesSent();
      std::vector<std::string> args = {RILL_FETCH_PATH, server.Url("/f"), "C:\\k.bin", "--threads", "4",
                                       "--slice-count", "4"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      int status = 0;
      bool last = round == 5;
      if (!last) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        if (waitpid(pid, &status, WNOHANG) == 0) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          ++kills;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the server notice
          std::int64_t stored_after = IndexStored(m.C("k.bin.rillindex"));
          bound += (server.BodyBytesSent() - sent_before) - (stored_after - stored_before);
          continue;
        }
      } else {
        waitpid(pid, &status, 0);
      }
      ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      break;
    }
  }
  std::int64_t refetched = server.BodyBytesSent() - r.pattern_size;
  state.counters["kills"] = kills;
  state.counters["refetched_MiB"] = static_cast<double>(refetched) / kMiB;
  state.counters["bound_MiB"] = static_cast<double>(bound) / kMiB;
  state.counters["within_bound"] = refetched <= bound ? 1 : 0;
  state.counters["correct"] = ok && SameAsPattern(m.C("k.bin"), r.pattern_size) ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_Curl256MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rill256MiB)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RillThrottled)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rill1GiBResidentMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RillKillAndResume)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
