// Report SDK figures: the cost of packing one event (codec + gzip + AES,
// with the codec alone and gzip alone on the same bytes beside it), and
// events per second from LumvarClient::Report to the collector over
// loopback TCP (tools/vcollector as a child process, real SQLite store).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "report/lumvar_client.h"
#include "report/packet_crypto.h"
#include "report/report_packet.h"
#include "report/session_key.h"

namespace {

namespace fs = std::filesystem;

// Gives a benchmark its own temporary machine folder, which is removed on scope exit. Write
// replaces machine.json there and reloads it, so the running process picks up the new settings.
class Machine {
 public:
  Machine() {
    std::string templ = (fs::temp_directory_path() / "report-bench-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    platform::SetMachineRoot(root_);
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Write(const nlohmann::json& config) {
    std::ofstream(root_ / "machine.json") << config.dump();
    platform::ReloadMachineConfig();
  }

 private:
  fs::path root_;
};

// Forty generated fields plus a fixed event time and log id, so every run encodes the same 42
// entries.
ParamMap TypicalEvent() {
  ParamMap p;
  for (int i = 0; i < 40; ++i) p["A" + std::to_string(i)] = "value_" + std::to_string(i * 7919);
  p["event_time"] = "1700000000000";
  p["log_id"] = "0F8E5C1A-93B2-4D6E-8A71-3C2B1D0E9F44";
  return p;
}

// The codec's output for the typical event, which BM_GzipOnly then compresses on its own.
std::string EncodedRequest() {
  auto package = BuildRequestPackage("installer_stage", TypicalEvent(), "BENCHKEY");
  TagWriter w;
  package->Write(w);
  return w.Bytes();
}

void BM_EncodeEvent(benchmark::State& state) {
  ParamMap params = TypicalEvent();
  for (auto _ : state) {
    auto package = BuildRequestPackage("installer_stage", params, "BENCHKEY");
    TagWriter w;
    package->Write(w);
    benchmark::DoNotOptimize(w.Length());
  }
}
BENCHMARK(BM_EncodeEvent);

void BM_GzipOnly(benchmark::State& state) {
  std::string bytes = EncodedRequest();
  std::string out;
  for (auto _ : state) {
    GzDeflate(bytes, &out);
    benchmark::DoNotOptimize(out.size());
  }
  state.counters["input_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_GzipOnly);

void BM_PackEvent(benchmark::State& state) {
  Machine machine;
  ParamMap params = TypicalEvent();
  std::string packet;
  for (auto _ : state) {
    BuildSocketPacket("installer_stage", params, &packet);
    benchmark::DoNotOptimize(packet.size());
  }
  state.counters["packet_bytes"] = static_cast<double>(packet.size());
}
BENCHMARK(BM_PackEvent);

// Events per second from Report until the collector has printed them all.
void BM_ReportToCollector(benchmark::State& state) {
  Machine machine;
  // The collector is looked up beside this binary's parent folder, and the private key in the
  // source tree through __FILE__, so the sources must still be where they were built.
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path collector = self.parent_path().parent_path() / "tools" / "vcollector";
  fs::path key = fs::path(__FILE__).parent_path().parent_path() / "tests/report_sdk/keys/report_private.pem";
  int out[2];
  if (::pipe(out) != 0) return;
  pid_t pid = ::fork();
  // The child's standard output becomes the pipe. If exec fails the child exits with 127, no line
  // arrives and port stays 0.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(collector.c_str(), collector.c_str(), "--key", key.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  char buf[65536];
  int port = 0;
  // The collector's first output line is a JSON object that carries its port.
  if (std::fgets(buf, sizeof(buf), lines)) port = nlohmann::json::parse(buf).value("port", 0);
  // Maps the report host to the collector's loopback port.
  machine.Write({{"time_scale", 0.01}, {"hosts", {{"report.lumvar.morvane.com", "127.0.0.1:" + std::to_string(port)}}}});
  LumvarConfig config;
  config.app_key = "BENCHKEY";
  config.stop_wait_ms = 1000000;
  LumvarClient::InitSDK(config);
  const int batch = static_cast<int>(state.range(0));
  long long total = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      LumvarClient::Report("bench_event", {{"i", std::to_string(i)}}, Lumvar::kPriorityNormal);
    }
    // Reads collector lines until batch of them mention an event or the pipe ends, so each
    // iteration times delivery to the collector and not only queueing in Report.
    for (int got = 0; got < batch && std::fgets(buf, sizeof(buf), lines);) got += std::strstr(buf, "\"event\"") != nullptr;
    total += batch;
  }
  // A rate counter: the total events sent, divided by the run's time.
  state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  // The SDK is shut down before the collector is killed; fclose also closes the read end of the
  // pipe.
  LumvarClient::UninitSDK();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::fclose(lines);
}
// Uses real time, since the work happens in other threads and in the collector process.
BENCHMARK(BM_ReportToCollector)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
