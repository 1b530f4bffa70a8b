// A second process for the IPC tests, on the machine VELTRIS_MACHINE names.
//   ipc_peer hold-lock NAME
//       takes the cross-process mutex NAME, prints "held" and waits to die
//   ipc_peer endpoint KIND HANDLER_MS
//       runs an endpoint of KIND whose handler of message 1 prints "handler
//       start", sleeps HANDLER_MS machine ms and prints "handler done"; prints
//       "ready"; on SIGTERM stops the endpoint and prints "uninit returned"
//   ipc_peer cpu KIND MS
//       runs an endpoint of KIND for MS machine ms and prints "cpu N", the
//       processor time in ms the process used meanwhile
//   ipc_peer stopped-query KIND
//       starts and stops an endpoint, then asks KIND query 1 and prints
//       "code N" and the time the query took in machine ms
//   ipc_peer wait-rounds NAME N
//       for rounds 1..N: waits on waiter NAME (Local) until the turn word of
//       the shared memory NAME (Local, two uint32: turn, done) reaches the
//       round, then stores the round in done; prints "ready" first, then
//       "rounds N", or "lost R" when a wait of round R timed out
//   ipc_peer recv NAME
//       receives on channel NAME (Global) and prints "got SIZE CHECKSUM" per
//       message after printing "ready"
//   ipc_peer recv-rounds NAME N
//       receives N messages on channel NAME (Global), each with a receive
//       that would outlast any test; prints "ready", "got TEXT" per message,
//       or "lost" when a receive came back empty
//   ipc_peer send-exit NAME SIZE CHAR
//       sends one message of SIZE bytes of CHAR on channel NAME (Global),
//       prints "sent" or "fail" and exits at once
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ipc/ipc_context.h"
#include "ipc/ipc_sender.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_handle.h"
#include "ipc/shm_mutex.h"
#include "ipc/shm_waiter.h"
#include "platform/clock.h"

namespace {

void Say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (mode == "hold-lock") {
    ipc::ShmMutex m;
    if (!m.Open(argv[2]) || !m.Lock()) return 1;
    Say("held");
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  }
  if (mode == "endpoint" && argc >= 4) {
    auto kind = static_cast<ipc::ClientType>(std::atoi(argv[2]));
    DWORD ms = static_cast<DWORD>(std::atol(argv[3]));
    auto& ctx = ipc::IpcContext::Get();
    ctx.msg_handler().Register(static_cast<ipc::MsgId>(1), [ms](std::shared_ptr<ipc::IpcPacket>) {
      Say("handler start");
      platform::Sleep(ms);
      Say("handler done");
      return true;
    });
    ctx.Init(kind);
    Say("ready");
    int sig = 0;
    sigwait(&set, &sig);
    ctx.Uninit(false);
    Say("uninit returned");
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (mode == "cpu" && argc >= 4) {
    auto& ctx = ipc::IpcContext::Get();
    ctx.Init(static_cast<ipc::ClientType>(std::atoi(argv[2])));
    platform::Sleep(50);  // let the receive task settle
    double before = CpuMs();
    platform::Sleep(static_cast<DWORD>(std::atol(argv[3])));
    double used = CpuMs() - before;
    Say("cpu " + std::to_string(static_cast<long>(used)));
    ctx.Uninit(false);
    return 0;
  }
  if (mode == "stopped-query") {
    auto& ctx = ipc::IpcContext::Get();
    ctx.Init(ipc::ClientType::kInstaller);
    ctx.Uninit(false);
    ULONGLONG start = platform::GetTickCount64();
    auto r = ipc::IpcQuerier::DoQuery(static_cast<ipc::ClientType>(std::atoi(argv[2])), ipc::QueryId::kStoreState,
                                      nullptr, 5000);
    Say("code " + std::to_string(r ? r->code : -1) + " " + std::to_string(platform::GetTickCount64() - start));
    Say(std::string("send ") + (ipc::Send(std::make_shared<ipc::IpcPacket>(ipc::ClientType::kInstaller,
                                                                          ipc::ClientType::kLauncher,
                                                                          static_cast<ipc::MsgId>(1), nullptr, false))
                                    ? "true"
                                    : "false"));
    return 0;
  }
  if (mode == "wait-rounds" && argc >= 4) {
    ipc::ShmWaiter waiter;
    ipc::ShmHandle words;
    if (!waiter.Open(argv[2]) || !words.Map(argv[2], 8, false)) return 1;
    auto* turn = static_cast<std::atomic<std::uint32_t>*>(words.address());
    auto* done = turn + 1;
    const auto rounds = static_cast<std::uint32_t>(std::atol(argv[3]));
    Say("ready");
    for (std::uint32_t k = 1; k <= rounds; ++k) {
      // 100000 machine ms: far beyond any wake-up of a loaded machine.
      if (!waiter.WaitFor([&] { return turn->load() >= k; }, 100000)) {
        Say("lost " + std::to_string(k));
        return 1;
      }
      done->store(k);
    }
    Say("rounds " + std::to_string(rounds));
    return 0;
  }
  if (mode == "recv-rounds" && argc >= 4) {
    auto ch = ipc::ShmChannel::Open(argv[2], true);
    if (!ch->Connect(true)) return 1;
    Say("ready");
    for (long k = std::atol(argv[3]); k > 0; --k) {
      // 100000000 machine ms: about 11 real days at the tests' time scale.
      ipc::RecvBuffer b = ch->Recv(100000000);
      if (b.empty()) {
        Say("lost");
        return 1;
      }
      const auto* text = static_cast<const char*>(b.data());
      Say("got " + std::string(text, strnlen(text, b.size())));
    }
    return 0;
  }
  if (mode == "send-exit" && argc >= 5) {
    auto ch = ipc::ShmChannel::Open(argv[2], true);
    ch->Connect(false);
    std::string m(static_cast<std::size_t>(std::atol(argv[3])), argv[4][0]);
    Say(ch->Send(0, m.data(), m.size()) ? "sent" : "fail");
    return 0;
  }
  if (mode == "recv") {
    auto ch = ipc::ShmChannel::Open(argv[2], true);
    if (!ch->Connect(true)) {
      Say("connect failed");
      return 1;
    }
    Say("ready");
    for (;;) {
      ipc::RecvBuffer b = ch->Recv(2000);
      if (b.empty()) continue;
      unsigned long sum = 0;
      const auto* p = static_cast<const unsigned char*>(b.data());
      for (std::size_t i = 0; i < b.size(); ++i) sum = sum * 31 + p[i];
      std::size_t size = b.size();
      b.Free();  // done with a shared chunk before saying so
      Say("got " + std::to_string(size) + " " + std::to_string(sum));
    }
  }
  return 2;
}
