/*
 * Runs the built vblock tool through the shell to append a JSON block to a file and show it back,
 * checking output, exit codes and file size.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

struct Run {
  int code;
  std::string out;
};

Run Exec(const std::string& cmd) {
  Run r{-1, {}};
  // Standard error is discarded; code stays -1 if the pipe cannot be opened.
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.code = WEXITSTATUS(status);
  return r;
}

TEST(VblockTest, AppendsAndShowsABlock) {
  testsupport::TempMachine machine;
  auto vblock = testsupport::BuiltProgram("tools/vblock").string();
  fs::path program = machine.root() / "VeltrisInstaller.exe";
  std::ofstream(program, std::ios::binary) << "ELF-ish program bytes";
  fs::path json = machine.root() / "block.json";
  std::ofstream(json, std::ios::binary) << R"({"channel_id":2001,"install_mode":2})";

  // Exit 1: a program without a block has nothing to show.
  EXPECT_EQ(Exec(vblock + " show " + program.string()).code, 1);
  EXPECT_EQ(Exec(vblock + " append " + program.string() + " " + json.string()).code, 0);
  auto shown = Exec(vblock + " show " + program.string());
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.out, "{\"channel_id\":2001,\"install_mode\":2}\n");
  // The 21 program bytes plus the 36-byte JSON, plus 40 further bytes the tool adds.
  EXPECT_EQ(fs::file_size(program), 21u + 36u + 40u);
  EXPECT_EQ(Exec(vblock + " frobnicate").code, 2);
}

}  // namespace
