// The report service's side of the event upload for tests: the collector
// (tools/vcollector) on a free loopback port as a child process, decoding
// with the test key pair; and the machine's route of the report host to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace testsupport {

class Collector {
 public:
  // `extra`: further options of vcollector (--mode, --refuse-first ...).
  explicit Collector(std::vector<std::string> extra = {});
  int port() const { return port_; }
  // Decoded events (lines with an "event").
  std::vector<nlohmann::json> Events();
  bool WaitForEvents(std::size_t n, int seconds = 30);
  std::vector<std::string> Lines() { return process_->Lines(); }

 private:
  std::unique_ptr<SpawnedPeer> process_;
  int port_ = 0;
};

// Points the report host at a port of loopback.
void RouteReportHost(TempMachine& machine, int port);

// A port nothing listens on.
int ClosedPort();

}  // namespace testsupport
