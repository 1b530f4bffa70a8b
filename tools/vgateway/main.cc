// vgateway: the maker's service gateway on loopback, for people and tests.
//
//   vgateway --root FOLDER [--state FOLDER] [--port N] [--log FILE]
//            [--fragment FILE] [--content-md5] [--require-user-agent TEXT]
//
// Serves FOLDER (see gateway.h) over HTTPS on 127.0.0.1, prints "port N"
// and "fragment FILE", and runs until SIGINT or SIGTERM. The fragment is the
// machine.json part that sends the maker's production and test hosts to the
// gateway ("hosts") and trusts its certificate ("ca_bundle"); merge it into
// the machine's machine.json.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/vgateway/gateway.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: vgateway --root FOLDER [--state FOLDER] [--port N] [--log FILE] [--fragment FILE]\n"
               "                [--content-md5] [--require-user-agent TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  GatewayOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--content-md5") {
      options.content_md5 = true;
    } else if (arg == "--root" && (v = value())) {
      options.root = v;
    } else if (arg == "--state" && (v = value())) {
      options.state = v;
    } else if (arg == "--port" && (v = value())) {
      options.port = std::atoi(v);
    } else if (arg == "--log" && (v = value())) {
      options.log = v;
    } else if (arg == "--fragment" && (v = value())) {
      options.fragment = v;
    } else if (arg == "--require-user-agent" && (v = value())) {
      options.require_user_agent = v;
    } else {
      return Usage();
    }
  }
  if (options.root.empty() || options.port < 0 || options.port > 65535) return Usage();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Gateway gateway(options);
  int port = 0;
  try {
    port = gateway.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vgateway: %s\n", e.what());
    return 1;
  }
  std::printf("port %d\nfragment %s\n", port, gateway.fragment_path().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  gateway.Stop();
  return 0;
}
