// The build's check of where a log line stands (base/logger.h): a LOG or
// LOG_ONCE inside a lambda does not build, so that no line of the log reads
// "operator ()" but the crash report's. Run with the build's own compiler
// over small sources that include the real header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;

constexpr char kRefusal[] = "LOG inside a lambda: move the line into a named function";

class LogPlaceTest : public ::testing::Test {
 protected:
  // Checks `source` with the build's compiler (syntax only); its exit code
  // and what it said.
  std::pair<int, std::string> Compile(const std::string& source) {
    const fs::path file = machine_.root() / "log_place.cc";
    std::ofstream(file) << "#include \"base/logger.h\"\n" << source << "\n";
    testsupport::SpawnedPeer compiler(
        "/bin/sh", {"-c", "exec \"$0\" -std=c++20 -fsyntax-only -I\"$1\" \"$2\" 2>&1", CXX_COMPILER_PATH,
                    std::string(TEST_SOURCE_DIR), file.string()});
    // However long a loaded machine keeps the compiler: its end, then all
    // it said.
    const int code = compiler.Wait();
    std::string output;
    for (const std::string& line : compiler.Lines()) output += line + "\n";
    return {code, output};
  }

  testsupport::TempMachine machine_;
};

TEST_F(LogPlaceTest, LinesInNamedFunctionsBuild) {
  auto [code, output] = Compile(
      "struct Job { void Run(int n) { LOG(\"run {}\", n); LOG_ONCE(\"once {}\", n); } };\n"
      "template <typename T> void Each(T t) { LOG(\"each\"); t(); }\n"
      "void Named() { LOG(\"named\"); }\n"
      "void Go() { Each([] { Named(); }); Job().Run(1); }\n");
  EXPECT_EQ(code, 0) << output;
}

TEST_F(LogPlaceTest, ALineInALambdaDoesNotBuild) {
  const char* const sources[] = {
      "void Go() { [] { LOG(\"in a lambda\"); }(); }",
      "void Go() { auto f = [](auto n) { LOG_ONCE(\"generic {}\", n); }; f(1); }",
      "struct Job { void Run() { auto f = [this] { LOG(\"member's lambda\"); }; f(); } };",
      "static const int kValue = [] { LOG(\"static initialiser\"); return 1; }();",
  };
  for (const char* source : sources) {
    auto [code, output] = Compile(source);
    EXPECT_NE(code, 0) << source;
    EXPECT_NE(output.find(kRefusal), std::string::npos) << source << "\n" << output;
  }
}

}  // namespace
