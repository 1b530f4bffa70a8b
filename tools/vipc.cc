// vipc: an IPC peer on the machine that VELTRIS_MACHINE names.
//
//   vipc listen --kind K [--count N] [--save-stats]
//       runs an endpoint of kind K and prints each packet it receives as
//       compact JSON, one a line; ends on SIGTERM/SIGINT or after N packets.
//   vipc send --to K --msg M --data JSON [--from K] [--uac true|false] [--self]
//       sends one packet; prints "ok" or "fail".
//   vipc query --to K --query Q --data JSON [--timeout MS] [--uac true|false]
//       prints the answer as compact JSON, or "code N" when the query failed.
//   vipc answer --kind K --query Q --reply JSON [--count N]
//       answers query Q with the reply; prints each query's data.
//
// Kinds are numbers or names ("Installer"). Lines starting with "#" are
// notes (the endpoint is ready).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/env/multi_inst.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_sender.h"

namespace {

using nlohmann::json;

std::mutex g_out_mu;

void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr,
               "usage: vipc listen --kind K [--count N] [--save-stats]\n"
               "       vipc send --to K --msg M --data JSON [--from K] [--uac true|false] [--self]\n"
               "       vipc query --to K --query Q --data JSON [--timeout MS] [--uac true|false]\n"
               "       vipc answer --kind K --query Q --reply JSON [--count N]\n");
  return 2;
}

std::optional<ipc::ClientType> ParseKind(const std::string& text) {
  try {
    std::size_t used = 0;
    long v = std::stol(text, &used);
    if (used == text.size()) return static_cast<ipc::ClientType>(v);
  } catch (const std::exception&) {
  }
  for (int k : {10001, 10002, 10003, 10004, 10005, 10006, 10008, 10009, 10010, 10011, 10013, 10014, 10015, 10016,
                10017, 10018, 10019, 20001, 20002, 30001, 40001, 50001, 60001, 70001, 80001}) {
    if (ipc::ClientTypeName(k) == text) return static_cast<ipc::ClientType>(k);
  }
  return std::nullopt;
}

std::optional<std::int32_t> ParseInt(const std::string& text) {
  try {
    std::size_t used = 0;
    long v = std::stol(text, &used);
    if (used == text.size()) return static_cast<std::int32_t>(v);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

struct Args {
  std::map<std::string, std::string> values;
  bool Has(const std::string& k) const { return values.count(k) != 0; }
  std::string Get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  }
};

std::optional<Args> ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) return std::nullopt;
    k = k.substr(2);
    if (k == "self" || k == "save-stats") {
      a.values[k] = "true";
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    a.values[k] = argv[++i];
  }
  return a;
}

std::optional<bool> ParseUac(const Args& a, bool* bad) {
  if (!a.Has("uac")) return std::nullopt;
  std::string v = a.Get("uac");
  if (v == "true") return true;
  if (v == "false") return false;
  *bad = true;
  return std::nullopt;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Blocks until SIGTERM/SIGINT (also sent to ourselves after --count packets).
void WaitForStop() {
  sigset_t set = StopSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

struct Counter {
  long limit = 0;
  std::atomic<long> seen{0};
  void Hit() {
    if (limit > 0 && ++seen == limit) kill(getpid(), SIGTERM);
  }
};

int Listen(const Args& a) {
  auto kind = ParseKind(a.Get("kind"));
  if (!kind) return Usage();
  static Counter counter;
  counter.limit = a.Has("count") ? std::atol(a.Get("count").c_str()) : 0;
  ipc::IpcContext& ctx = ipc::IpcContext::Get();
  ctx.msg_handler().RegisterDefault([](std::shared_ptr<ipc::IpcPacket> p) {
    PrintLine(ipc::IpcPacketToJson(*p).dump(-1, ' ', false, json::error_handler_t::replace));
    counter.Hit();
    return true;
  });
  ctx.Init(*kind);
  PrintLine("# listening " + ipc::ClientTypeName(*kind));
  WaitForStop();
  ctx.Uninit(a.Has("save-stats"));
  return 0;
}

int Answer(const Args& a) {
  auto kind = ParseKind(a.Get("kind"));
  auto query = ParseInt(a.Get("query"));
  if (!kind || !query || !a.Has("reply")) return Usage();
  json reply = json::parse(a.Get("reply"), nullptr, false);
  if (reply.is_discarded()) {
    std::fprintf(stderr, "vipc: --reply is not JSON\n");
    return 2;
  }
  static Counter counter;
  counter.limit = a.Has("count") ? std::atol(a.Get("count").c_str()) : 0;
  ipc::IpcContext& ctx = ipc::IpcContext::Get();
  ctx.query_responder().Register(static_cast<ipc::QueryId>(*query), [reply](const json& data) {
    PrintLine(data.dump(-1, ' ', false, json::error_handler_t::replace));
    counter.Hit();
    return reply;
  });
  ctx.Init(*kind);
  PrintLine("# answering " + ipc::ClientTypeName(*kind));
  WaitForStop();
  ctx.Uninit(false);
  return 0;
}

int SendOne(const Args& a) {
  auto to = ParseKind(a.Get("to"));
  auto msg = ParseInt(a.Get("msg"));
  if (!to || !msg || !a.Has("data")) return Usage();
  ipc::ClientType from = ipc::ClientType::kUnknown;
  if (a.Has("from")) {
    auto f = ParseKind(a.Get("from"));
    if (!f) return Usage();
    from = *f;
  }
  json data = json::parse(a.Get("data"), nullptr, false);
  if (data.is_discarded()) {
    std::fprintf(stderr, "vipc: --data is not JSON\n");
    return 2;
  }
  bool bad = false;
  auto uac = ParseUac(a, &bad);
  if (bad) return Usage();
  auto packet = std::make_shared<ipc::IpcPacket>(from, *to, static_cast<ipc::MsgId>(*msg), data, a.Has("self"));
  bool ok = ipc::Send(packet, uac);
  PrintLine(ok ? "ok" : "fail");
  return ok ? 0 : 1;
}

int QueryOne(const Args& a) {
  auto to = ParseKind(a.Get("to"));
  auto query = ParseInt(a.Get("query"));
  if (!to || !query) return Usage();
  json data = a.Has("data") ? json::parse(a.Get("data"), nullptr, false) : json();
  if (data.is_discarded()) {
    std::fprintf(stderr, "vipc: --data is not JSON\n");
    return 2;
  }
  std::uint64_t timeout = a.Has("timeout") ? std::strtoull(a.Get("timeout").c_str(), nullptr, 10) : 1000;
  bool bad = false;
  auto uac = ParseUac(a, &bad);
  if (bad) return Usage();
  auto r = ipc::IpcQuerier::DoQuery(*to, static_cast<ipc::QueryId>(*query), data, timeout, uac);
  if (!r) {
    PrintLine("error: the answer is not JSON");
    return 1;
  }
  if (r->code != ipc::kQueryAnswered) {
    PrintLine("code " + std::to_string(r->code));
    return r->code;
  }
  PrintLine(r->value.dump(-1, ' ', false, json::error_handler_t::replace));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "listen" || command == "answer") {
    // Every thread inherits the blocked stop signals; the main thread takes
    // them with sigwait and stops the endpoint cleanly. A send or a query
    // keeps their default action: it ends where it stands.
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  auto args = ParseArgs(argc, argv);
  if (!args) return Usage();
  // The channel's statistics live under the product key.
  MultiInst::Instance().Init(L"Veltris");
  if (command == "listen") return Listen(*args);
  if (command == "answer") return Answer(*args);
  if (command == "send") return SendOne(*args);
  if (command == "query") return QueryOne(*args);
  return Usage();
}
