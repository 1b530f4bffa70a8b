// The build's check of the arrows between the library floors and between the
// rooms of src/ (cmake/check_layers.cmake), run as the build runs it over a
// small staged tree: a tree that keeps the arrows passes, and each wrong
// arrow fails the check with the offending file and include in its message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;

// A file on every floor and in every room, each including what its arrows
// allow (the SDK's headers are included as report/...).
const std::map<std::string, std::string>& CleanTree() {
  static const std::map<std::string, std::string> tree = {
      {"platform/files.h", "#pragma once\n#include <unistd.h>\n"},
      {"kit/control_ui.h", "#include \"platform/files.h\"\n"},
      {"base/logger.h", "#include \"platform/files.h\"\n#include \"base/log_line.h\"\n"},
      // base/'s units stand on each other one way: the log's writer on the
      // file calls, those on the leaf that only writes lines.
      {"base/logger.cc", "#include \"base/logger.h\"\n#include \"base/file_io.h\"\n"},
      {"base/file_io.h", "#include \"base/log_line.h\"\n"},
      {"base/file_io.cc", "#include \"base/file_io.h\"\n#include \"base/log_line.h\"\n"},
      {"base/log_line.h", "#include \"platform/files.h\"\n"},
      {"base/sqlite_database.cc", "#include \"base/logger.h\"\n#include \"base/file_io.h\"\n"},
      {"common/http.h", "#include \"base/logger.h\"\n#include \"platform/files.h\"\n"},
      {"downloader/rill.h", "#include \"base/logger.h\"\n"},
      {"report_sdk/src/report/client.h", "#include \"report/codec.h\"\n#include \"base/logger.h\"\n"},
      {"ipc/channel.h", "#include \"common/http.h\"\n#include \"report/client.h\"\n"},
      {"src/config/global_config.h", "#include \"ipc/channel.h\"\n#include \"src/config/install_codes.h\"\n"},
      {"src/report/install_report.h", "#include \"src/config/global_config.h\"\n"},
      {"src/store/store_launch.h", "#include \"src/report/install_report.h\"\n"},
      {"src/shell/shortcut.h", "#include \"src/config/global_config.h\"\n"},
      {"src/diagnosis/feedback.h", "#include \"src/report/install_report.h\"\n"},
      {"src/install/install.cc",
       "#include <fmt/format.h>\n#include \"downloader/rill.h\"\n#include \"src/shell/shortcut.h\"\n"
       "#include \"src/store/store_launch.h\"\n"},
      // src/install/'s units stand on each other one way too.
      {"src/install/moved_aside.h", "#include \"src/config/global_config.h\"\n"},
      {"src/install/reinstall.cc", "#include \"src/install/moved_aside.h\"\n"},
      {"src/ui/install_window.h",
       "#include \"kit/control_ui.h\"\n#include \"src/diagnosis/feedback.h\"\n#include \"src/install/install.h\"\n"},
      {"src/app/entry.cc", "#include \"kit/control_ui.h\"\n#include \"src/ui/install_window.h\"\n"},
      // The door: the one file that starts, loads and opens, and what its
      // callers may write about it.
      {"common/process/trusted_start.cc",
       "void Start() { platform::ShellExecuteExW(&info); platform::CreateProcessW(a, b); }\n"
       "HMODULE Load() { return platform::LoadLibraryFromSealedCopy(c, p); }\n"
       "auto e = std::make_unique<bit7z::Bit7zLibrary>(c, p);\n"},
      {"src/store/store_launch.cc",
       "// ShellOpen (common/process/trusted_start.h) rather than ShellExecuteExW or CreateProcessW.\n"
       "void Go() { LOG(\"LoadLibraryW failed\"); ShellOpen(exe, args, false, L\"\", 1, 0); }\n"
       "std::unique_ptr<bit7z::Bit7zLibrary> Engine(const HeldFileCopy& held);\n"
       "void Use(const bit7z::Bit7zLibrary& library);\n"},
  };
  return tree;
}

class CheckLayersTest : public ::testing::Test {
 protected:
  // Stages the clean tree with `line` added to `file` (none: nothing added).
  fs::path Stage(const std::string& file = "", const std::string& line = "") {
    const fs::path tree = machine_.root() / "tree";
    fs::remove_all(tree);
    std::map<std::string, std::string> files = CleanTree();
    if (!file.empty()) files[file] += line + "\n";
    for (const auto& [name, text] : files) {
      fs::create_directories((tree / name).parent_path());
      std::ofstream(tree / name) << text;
    }
    return tree;
  }
  // Runs the check over a tree as the build does; its exit code and output.
  static std::pair<int, std::string> Check(const fs::path& tree) {
    testsupport::SpawnedPeer check(
        "/bin/sh", {"-c", "exec \"$0\" -DSOURCE_DIR=\"$1\" -P \"$2\" 2>&1", CMAKE_COMMAND_PATH, tree.string(),
                    std::string(TEST_SOURCE_DIR) + "/cmake/check_layers.cmake"});
    std::string output;
    while (auto line = check.ReadLine()) output += *line + "\n";
    return {check.Wait(), output};
  }

  testsupport::TempMachine machine_;
};

TEST_F(CheckLayersTest, TreesThatKeepTheArrowsPass) {
  for (const fs::path& tree : {Stage(), fs::path(TEST_SOURCE_DIR)}) {
    auto [code, output] = Check(tree);
    EXPECT_EQ(code, 0) << tree << "\n" << output;
  }
}

TEST_F(CheckLayersTest, AWrongArrowFailsWithTheOffendingInclude) {
  struct Case {
    const char* file;
    const char* line;
    const char* fault;  // what the message names
  };
  const Case cases[] = {
      // The rooms of src/.
      {"src/report/install_report.h", "#include \"src/install/install.h\"",
       "src/report/install_report.h: src/install/install.h"},
      {"src/store/store_launch.h", "#include \"src/install/install_notify.h\"",
       "src/store/store_launch.h: src/install/install_notify.h"},
      {"src/shell/shortcut.h", "#include \"src/install/install.h\"", "src/shell/shortcut.h: src/install/install.h"},
      {"src/config/global_config.h", "#include \"src/report/reporter.h\"",
       "src/config/global_config.h: src/report/reporter.h"},
      {"src/install/install.cc", "#include \"src/app/entry.h\"", "src/install/install.cc: src/app/entry.h"},
      {"src/ui/install_window.h", "#include \"src/app/entry.h\"", "src/ui/install_window.h: src/app/entry.h"},
      {"src/install/install.cc", "#include \"src/ui/install_window.h\"",
       "src/install/install.cc: src/ui/install_window.h"},
      {"src/new_room/thing.cc", "", "src/new_room/thing.cc: lies in no room"},
      // The window kit's floor.
      {"src/install/install.cc", "#include \"kit/paint_manager_ui.h\"",
       "src/install/install.cc: kit/paint_manager_ui.h (the install pipeline includes no kit header)"},
      {"src/config/global_config.h", "#include \"kit/control_ui.h\"", "src/config/global_config.h: kit/control_ui.h"},
      {"common/http.h", "#include \"kit/control_ui.h\"", "common/http.h: kit/control_ui.h"},
      {"platform/files.h", "#include \"kit/control_ui.h\"", "platform/files.h: kit/control_ui.h"},
      {"kit/control_ui.h", "#include \"base/logger.h\"", "kit/control_ui.h: base/logger.h"},
      {"kit/control_ui.h", "#include <sys/inotify.h>", "kit/control_ui.h: <sys/inotify.h>"},
      // The other floors.
      {"base/logger.h", "#include \"common/http.h\"", "base/logger.h: common/http.h"},
      {"common/http.h", "#include \"downloader/rill.h\"", "common/http.h: downloader/rill.h"},
      {"ipc/channel.h", "#include \"src/config/global_config.h\"", "ipc/channel.h: src/config/global_config.h"},
      {"src/install/install.cc", "#include <unistd.h>", "src/install/install.cc: <unistd.h>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto [code, output] = Check(Stage(c.file, c.line));
    EXPECT_NE(code, 0) << output;
    EXPECT_NE(output.find(c.fault), std::string::npos) << output;
  }
}

// Units of base/ or of src/install/ (x.h with its x.cc) that include each
// other in a circle fail the check, with every include of the circle in its
// message and none of a unit that merely stands on the circle.
TEST_F(CheckLayersTest, ACircleAmongBaseOrInstallUnitsFails) {
  struct Case {
    const char* file;
    const char* line;
    std::vector<std::string> faults;  // the includes of the circle
  };
  const Case cases[] = {
      {"base/file_io.cc", "#include \"base/logger.h\"",
       {"base/file_io.cc: base/logger.h", "base/logger.cc: base/file_io.h"}},
      {"base/log_line.h", "#include \"base/logger.h\"",
       {"base/log_line.h: base/logger.h", "base/logger.cc: base/file_io.h", "base/file_io.h: base/log_line.h",
        "base/file_io.cc: base/log_line.h", "base/logger.h: base/log_line.h"}},
      {"src/install/moved_aside.cc", "#include \"src/install/reinstall.h\"",
       {"src/install/moved_aside.cc: src/install/reinstall.h", "src/install/reinstall.cc: src/install/moved_aside.h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [code, output] = Check(Stage(c.file, c.line));
    EXPECT_NE(code, 0) << output;
    for (const std::string& fault : c.faults) EXPECT_NE(output.find(fault), std::string::npos) << fault << output;
    EXPECT_EQ(output.find("base/sqlite_database.cc"), std::string::npos) << output;
  }
}

// A start, load or shell open anywhere but in the door fails the check, with
// the file and the call in its message; platform/ (the layer itself), tools/
// and tests/ are not checked.
TEST_F(CheckLayersTest, AStartOrLoadOutsideTheDoorFails) {
  struct Case {
    const char* file;
    const char* line;
    const char* fault;  // what the message names
  };
  const Case cases[] = {
      {"src/store/store_launch.cc", "void A() { platform::ShellExecuteExW(&info); }",
       "src/store/store_launch.cc: ShellExecuteExW"},
      {"src/install/install.cc", "BOOL ok = platform::CreateProcessW(nullptr, line, 0, 0, 0, 0, 0, 0, &s, &p);",
       "src/install/install.cc: CreateProcessW"},
      {"common/http.h", "HANDLE h = platform::CreateProcessFromSealedCopy(copy, path, line, 0, 0, 0, 0, &s, &p);",
       "common/http.h: CreateProcessFromSealedCopy"},
      {"common/http.h", "inline HMODULE M() { return platform::LoadLibraryW(L\"dravi.dll\"); }",
       "common/http.h: LoadLibraryW"},
      {"downloader/rill.h", "HMODULE m = platform::LoadLibraryFromSealedCopy(copy, path);",
       "downloader/rill.h: LoadLibraryFromSealedCopy"},
      {"base/logger.h", "using platform::LoadLibraryExW;", "base/logger.h: LoadLibraryExW"},
      {"ipc/channel.h", "platform::CreateProcessAsUserW(t, 0, line, 0, 0, 0, 0, 0, 0, &s, &p);",
       "ipc/channel.h: CreateProcessAsUserW"},
      {"report_sdk/src/report/client.h", "platform::CreateProcessWithElevation(e, 0, line, 0, 0, 0, 0, &s, &p);",
       "report_sdk/src/report/client.h: CreateProcessWithElevation"},
      {"src/app/entry.cc", "auto s = platform::CreateServiceW(m, n, n, 0, 1, 3, 0, image, 0, 0, 0, 0, 0);",
       "src/app/entry.cc: CreateServiceW"},
      {"src/diagnosis/feedback.h", "inline void P() { bit7z::Bit7zLibrary engine(copy, path); }",
       "src/diagnosis/feedback.h: Bit7zLibrary"},
      {"src/install/install.cc", "auto e = std::make_unique<bit7z::Bit7zLibrary>(L\"C:\\\\x\\\\7za.dll\");",
       "src/install/install.cc: Bit7zLibrary"},
      {"common/http.h", "/* a start */ platform::ShellExecuteExW(&info);", "common/http.h: ShellExecuteExW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto [code, output] = Check(Stage(c.file, c.line));
    EXPECT_NE(code, 0) << output;
    EXPECT_NE(output.find(c.fault), std::string::npos) << output;
  }
  // The layer itself, and what is not part of the program, may call it.
  for (const char* file : {"platform/files.h", "tools/vstore.cc", "tests/install/x_test.cc"}) {
    SCOPED_TRACE(file);
    auto [code, output] = Check(Stage(file, "void A() { platform::ShellExecuteExW(&info); LoadLibraryW(p); }"));
    EXPECT_EQ(code, 0) << output;
  }
}

}  // namespace
