// The shared-memory channel between two processes against a Unix-domain
// socket pair: round trips of 64-byte and 64 KiB messages, and the rate of a
// stream of messages. A child process echoes (round trip) or counts (stream)
// on each transport. At the end, the processor time an idle receiver used
// while it waited is printed. The runs of all figures (each repetition apart)
// go in a shuffled order by default, so neither transport always runs first
// (--benchmark_enable_random_interleaving=false keeps the registered order).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/shm_channel.h"
#include "platform/machine.h"

namespace {

// Frames: 'E' echo it back, 'S' count it, 'F' answer with the count of 'S'
// frames since the last 'F' (decimal text), 'Q' quit.
std::filesystem::path g_root;
pid_t g_ipc_child = -1;
pid_t g_sock_child = -1;
int g_sock = -1;
std::unique_ptr<ipc::ShmChannel> g_req;
std::unique_ptr<ipc::ShmChannel> g_rep;

constexpr std::uint64_t kWaitMs = 5000;

void IpcChild() {
  auto req = ipc::ShmChannel::Open("bench_req", true);
  auto rep = ipc::ShmChannel::Open("bench_rep", true);
  req->Connect(true);
  rep->Connect(false);
  std::printf("ready\n");
  std::fflush(stdout);
  int counted = 0;
  for (;;) {
    ipc::RecvBuffer b = req->Recv(2000);
    if (b.empty()) continue;
    char kind = static_cast<const char*>(b.data())[0];
    if (kind == 'Q') _exit(0);
    if (kind == 'E') rep->Send(kWaitMs, b.data(), b.size());
    if (kind == 'S') ++counted;
    if (kind == 'F') {
      std::string n = std::to_string(counted);
      counted = 0;
      rep->Send(kWaitMs, n.data(), n.size());
    }
  }
}

bool ReadAll(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* p, std::size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A frame is its 4-byte length and its bytes, written in one call (one
// wake-up of the reader per frame, as a well-written socket peer does).
bool SendFrame(int fd, const std::string& m) {
  std::uint32_t n = static_cast<std::uint32_t>(m.size());
  iovec parts[2] = {{&n, 4}, {const_cast<char*>(m.data()), m.size()}};
  ssize_t r = ::writev(fd, parts, 2);
  if (r < 0) return false;
  if (static_cast<std::size_t>(r) == 4 + m.size()) return true;
  // A short write (a full socket buffer): the rest as it fits.
  std::size_t done = static_cast<std::size_t>(r);
  if (done < 4) {
    if (!WriteAll(fd, reinterpret_cast<const char*>(&n) + done, 4 - done)) return false;
    done = 4;
  }
  return WriteAll(fd, m.data() + (done - 4), m.size() - (done - 4));
}

bool RecvFrame(int fd, std::string* m) {
  std::uint32_t n = 0;
  if (!ReadAll(fd, &n, 4)) return false;
  m->resize(n);
  return ReadAll(fd, m->data(), n);
}

void SocketChild(int fd) {
  std::string m;
  int counted = 0;
  while (RecvFrame(fd, &m)) {
    if (m[0] == 'Q') _exit(0);
    if (m[0] == 'E') SendFrame(fd, m);
    if (m[0] == 'S') ++counted;
    if (m[0] == 'F') {
      SendFrame(fd, std::to_string(counted));
      counted = 0;
    }
  }
  _exit(0);
}

std::string Message(std::size_t n, char kind) {
  std::string m(n, 'x');
  m[0] = kind;
  return m;
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  std::string m = Message(static_cast<std::size_t>(state.range(0)), 'E');
  for (auto _ : state) {
    g_req->Send(kWaitMs, m.data(), m.size());
    ipc::RecvBuffer b = g_rep->Recv(kWaitMs);
    if (b.size() != m.size()) state.SkipWithError("lost echo");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size() * 2));
}

void BM_SocketPairRoundTrip(benchmark::State& state) {
  std::string m = Message(static_cast<std::size_t>(state.range(0)), 'E');
  std::string back;
  for (auto _ : state) {
    SendFrame(g_sock, m);
    RecvFrame(g_sock, &back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size() * 2));
}

constexpr int kBurst = 1000;

void BM_ChannelStream(benchmark::State& state) {
  std::string m = Message(static_cast<std::size_t>(state.range(0)), 'S');
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) g_req->Send(kWaitMs, m.data(), m.size());
    g_req->Send(kWaitMs, "F", 1);
    ipc::RecvBuffer b = g_rep->Recv(kWaitMs);
    if (std::string(static_cast<const char*>(b.data()), b.size()) != std::to_string(kBurst)) {
      state.SkipWithError("messages lost");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * m.size()));
}

void BM_SocketPairStream(benchmark::State& state) {
  std::string m = Message(static_cast<std::size_t>(state.range(0)), 'S');
  std::string back;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) SendFrame(g_sock, m);
    SendFrame(g_sock, "F");
    RecvFrame(g_sock, &back);
    if (back != std::to_string(kBurst)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * m.size()));
}

BENCHMARK(BM_ChannelRoundTrip)->Arg(64)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_SocketPairRoundTrip)->Arg(64)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_ChannelStream)->Arg(64)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_SocketPairStream)->Arg(64)->Arg(64 * 1024)->UseRealTime();

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string cur;
  for (char c : s.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Fields 14 and 15 of the line (utime, stime) are 11 and 12 after the name.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  std::string templ = (std::filesystem::temp_directory_path() / "vipc-bench-XXXXXX").string();
  g_root = ::mkdtemp(templ.data());
  { std::ofstream(g_root / "machine.json") << "{\"time_scale\": 1}"; }
  platform::SetMachineRoot(g_root);

  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  g_sock_child = ::fork();
  if (g_sock_child == 0) {
    ::close(fds[0]);
    SocketChild(fds[1]);
  }
  ::close(fds[1]);
  g_sock = fds[0];

  int ready[2];
  if (::pipe(ready) != 0) return 1;
  g_ipc_child = ::fork();
  if (g_ipc_child == 0) {
    ::dup2(ready[1], 1);
    IpcChild();
  }
  char line[16] = {};
  if (::read(ready[0], line, 6) != 6) return 1;

  g_req = ipc::ShmChannel::Open("bench_req", true);
  g_rep = ipc::ShmChannel::Open("bench_rep", true);
  g_req->Connect(false);
  g_rep->Connect(true);

  // The two transports take turns at running first: every repetition of
  // every figure is run in a shuffled order, unless the command line says
  // otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (std::none_of(args.begin(), args.end(), [](const char* a) {
        return std::string_view(a).rfind("--benchmark_enable_random_interleaving", 0) == 0;
      })) {
    args.push_back(interleave.data());
  }
  int arg_count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&arg_count, args.data());
  benchmark::RunSpecifiedBenchmarks();

  // A receiver blocked in Recv for a second costs (almost) no processor time.
  double before = CpuSeconds(g_ipc_child);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double after = CpuSeconds(g_ipc_child);
  std::printf("idle receiver: %.3f s of processor time in 1 s of waiting\n", after - before);

  g_req->Send(kWaitMs, "Q", 1);
  SendFrame(g_sock, "Q");
  ::waitpid(g_ipc_child, nullptr, 0);
  ::waitpid(g_sock_child, nullptr, 0);
  g_req.reset();
  g_rep.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return 0;
}
