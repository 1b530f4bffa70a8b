#include "tests/support/installer_runs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/spawned_peer.h"

namespace testsupport {

namespace fs = std::filesystem;

fs::path PlaceInstaller(const TempMachine& machine, std::wstring_view where, const nlohmann::json& block) {
  fs::path program = machine.Host(where);
  fs::create_directories(program.parent_path());
  // Made beside its place and renamed there: a process of an earlier run
  // still mapping the old file (a child between its start and its own
  // program) keeps it, and the copy never meets "text file busy".
  fs::path staged = program;
  staged += ".staged";
  fs::copy_file(BuiltProgram("src/veltris_install"), staged, fs::copy_options::overwrite_existing);
  fs::path block_file = machine.root() / "block.json";
  std::ofstream(block_file) << block.dump();
  SpawnedPeer vblock(BuiltProgram("tools/vblock"), {"append", staged.string(), block_file.string()});
  while (vblock.ReadLine()) {
  }
  EXPECT_EQ(vblock.Wait(), 0);
  fs::rename(staged, program);
  return program;
}

bool SendToInstaller(int msg, const nlohmann::json& data, int kind) {
  SpawnedPeer vipc(BuiltProgram("tools/vipc"),
                   {"send", "--to", std::to_string(kind), "--msg", std::to_string(msg), "--data", data.dump()});
  std::string last;
  while (auto line = vipc.ReadLine()) last = *line;
  vipc.Wait();
  return last == "ok";
}

}  // namespace testsupport
