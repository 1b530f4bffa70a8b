// Runs tests/probe_peer (a fresh process on the current machine) with a list
// of steps and returns the lines it printed, without its final "done".
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace testsupport {

inline std::vector<std::string> RunProbePeer(const std::vector<std::string>& steps) {
  SpawnedPeer peer(BuiltProgram("tests/probe_peer"), steps);
  EXPECT_TRUE(peer.started());
  std::vector<std::string> lines;
  while (auto line = peer.ReadLine()) lines.push_back(*line);
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_FALSE(lines.empty());
  if (!lines.empty() && lines.back() == "done") lines.pop_back();
  return lines;
}

}  // namespace testsupport
