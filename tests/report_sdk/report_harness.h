// What the SDK tests share: the collector and the store's rows (from
// tests/support), and the SDK peer (tests/support/peers/report_peer.cc), a
// fresh process per scenario since the SDK keeps process-wide state.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/support/report_collector.h"
#include "tests/support/report_store.h"
#include "tests/support/report_test_keys.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace reporttest {

using testsupport::ClosedPort;
using testsupport::Collector;
using testsupport::RouteReportHost;

// The SDK peer with its scenario and settings in `env` (REPORT_PEER ...).
inline std::unique_ptr<testsupport::SpawnedPeer> StartPeer(const std::map<std::string, std::string>& env) {
  return testsupport::StartPeer("report_peer", env);
}
inline int RunPeer(const std::map<std::string, std::string>& env) { return StartPeer(env)->Wait(); }

}  // namespace reporttest
