// The component packer (tools/vpack) and the sample components
// (scripts/components): archives the 7z kit unpacks, and setup programs
// that record their options and lay out the installed product.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bit7z.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/host_files.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

namespace {

constexpr const wchar_t* kEngine = L"C:\\Temp\\install-resources\\7za.dll";

class ComponentsTest : public testsupport::MachineTest {
 protected:
  // Each test's constructor copies the built engine to kEngine on its own fresh machine before
  // anything is extracted.
  ComponentsTest() { testsupport::PlaceBuiltFile(machine_, kEngine, "engine/seven_zip_engine.so"); }

  // Both paths are Windows paths of the machine; the engine is loaded from kEngine for each
  // extraction.
  void Extract(const std::wstring& archive, const std::wstring& folder) {
    bit7z::Bit7zLibrary library(kEngine);
    bit7z::BitExtractor(library, bit7z::BitFormat::SevenZip).extract(archive, folder);
  }

  // Runs a program of the machine through the layer; its exit code.
  static DWORD RunProgram(const std::wstring& program, const std::wstring& arguments) {
    // The program path is quoted as the command line's first word, so a path with spaces stays one
    // argument; the arguments follow as given.
    std::wstring line = L"\"" + program + L"\" " + arguments;
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    if (!platform::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << "cannot start, error " << platform::GetLastError();
      // An exit code no test expects, so a failed start also fails the comparison that follows it.
      return 0xFFFFFFFF;
    }
    // Only the process handle is needed, so the thread handle is closed at once.
    platform::CloseHandle(pi.hThread);
    // Waits without limit before reading the exit code, so the code read is the one the program
    // ended with.
    platform::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    platform::GetExitCodeProcess(pi.hProcess, &code);
    platform::CloseHandle(pi.hProcess);
    return code;
  }

  static int Tool(const std::string& tool, const std::vector<std::string>& args, std::string* out = nullptr) {
    SpawnedPeer peer(BuiltProgram("tools/" + tool), args);
    std::string text;
    while (auto line = peer.ReadLine()) text += *line + "\n";
    if (out != nullptr) *out = text;
    return peer.Wait();
  }

  // Packs the sample components into the machine's download folder.
  void PackSamples() {
    fs::path out = machine_.Host(L"C:\\Downloads");
    // Both paths are single-quoted for the shell, and the packer's standard output is dropped.
    std::string cmd = "'" + std::string(TEST_SOURCE_DIR) + "/scripts/components/pack.sh' '" + out.string() + "' '" +
                      std::string(TEST_BINARY_DIR) + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::vector<json> JournalLines(const char* name) const {
    std::vector<json> lines;
    std::ifstream in(machine_.root() / name);
    // One JSON value per line; a journal that was never written gives an empty list.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
};

TEST_F(ComponentsTest, VpackPacksAHostFolderForTheKit) {
  fs::path src = machine_.root() / "host_component";
  // The source has a non-ASCII folder name, an empty folder and an executable script, each of
  // which must survive the trip through the archive.
  fs::create_directories(src / "bin" / "资源");
  std::ofstream(src / "Setup.exe") << "#!/bin/sh\nexit 0\n";
  fs::permissions(src / "Setup.exe", fs::perms::owner_exec, fs::perm_options::add);
  std::ofstream(src / "bin" / "资源" / "a.txt") << "text";
  fs::create_directories(src / "empty");
  fs::path archive = machine_.Host(L"C:\\Downloads\\app.7z");
  fs::create_directories(archive.parent_path());
  ASSERT_EQ(Tool("vpack", {src.string(), archive.string()}), 0);

  Extract(L"C:\\Downloads\\app.7z", L"C:\\Data\\Component\\app");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Data\\Component\\app\\Setup.exe"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Data\\Component\\app\\bin\\资源\\a.txt"), "text");
  EXPECT_TRUE(fs::is_directory(machine_.Host(L"C:\\Data\\Component\\app\\empty")));
  // The extracted script is also started through the layer and must exit with 0.
  EXPECT_EQ(RunProgram(L"C:\\Data\\Component\\app\\Setup.exe", L""), 0u);

  // A link is refused and leaves no archive; bad arguments are told.
  fs::create_symlink("/etc/hostname", src / "link");
  std::string said;
  // Exit code 1 when packing meets a symlink; 2 for a missing argument or a missing source folder.
  EXPECT_EQ(Tool("vpack", {src.string(), (machine_.root() / "linked.7z").string()}, &said), 1);
  EXPECT_FALSE(fs::exists(machine_.root() / "linked.7z"));
  EXPECT_EQ(Tool("vpack", {src.string()}), 2);
  EXPECT_EQ(Tool("vpack", {(src / "missing").string(), (machine_.root() / "x.7z").string()}), 2);
}

TEST_F(ComponentsTest, MainComponentSetupLaysOutTheProduct) {
  PackSamples();
  auto list = json::parse(machine_.ReadFile(L"C:\\Downloads\\client_update.json"));
  ASSERT_EQ(list["code"], 0);
  const auto& components = list["data"]["components"];
  ASSERT_GE(components.size(), 2u);
  EXPECT_EQ(components[0]["name"], "Veltris");
  EXPECT_EQ(components[0]["type"], 1);
  EXPECT_EQ(components[1]["type"], 2);
  // The size listed for a component is its archive's byte size on disk.
  EXPECT_EQ(components[0]["size"], fs::file_size(machine_.Host(L"C:\\Downloads\\Veltris.7z")));

  // The install path is on D:, a drive the default machine lacks, so machine.json gains it before
  // setup runs.
  ASSERT_EQ(Tool("vreg", {"set", "HKLM\\SOFTWARE\\Morvane\\Veltris", "InstallPath", "REG_SZ", "D:\\Apps\\Veltris"}), 0)
      << "vreg";
  machine_.Update([](json& j) { j["drives"].push_back({{"letter", "D"}}); });
  ::setenv("VELTRIS_TOOLS", (fs::path(TEST_BINARY_DIR) / "tools").c_str(), 1);
  const std::wstring folder = L"C:\\VeltrisData\\Component\\Veltris";
  Extract(L"C:\\Downloads\\Veltris.7z", folder);
  EXPECT_EQ(RunProgram(folder + L"\\Setup.exe",
                       L"--install \"1\" --no-create-desktop-link \"1\" --no-create-service \"\" "
                       L"--no-create-start-menu-link \"1\" "),
            0u);

  auto setups = JournalLines("setup_journal.jsonl");
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0]["component"], "Veltris");
  EXPECT_EQ(setups[0]["type"], 1);
  // The journal keeps the arguments without their quotes, and the empty "" stays in its place as
  // an empty string.
  EXPECT_EQ(setups[0]["arguments"], json::array({"--install", "1", "--no-create-desktop-link", "1",
                                                 "--no-create-service", "", "--no-create-start-menu-link", "1"}));
  EXPECT_EQ(setups[0]["image_path"], "C:\\VeltrisData\\Component\\Veltris\\Setup.exe");
  // What the integrity check looks for, in the component's folder.
  for (const wchar_t* file : {L"\\VeltrisLauncher.exe", L"\\Uninstall.exe", L"\\resources\\icon\\apk.ico"}) {
    EXPECT_TRUE(fs::is_regular_file(machine_.Host(folder + file))) << platform::WideToUtf8(file);
  }
  // The application's version folder under the install root, and its version.
  const std::wstring app = L"D:\\Apps\\Veltris\\Application\\5.2.0.17";
  // The literal is split so that E and F, both hex digits, are not read into the \x7f escape; the
  // four bytes are the ELF file magic.
  EXPECT_EQ(testsupport::Slurp(machine_.Host(app + L"\\VeltrisStore.exe")).substr(0, 4), "\x7f" "ELF");
  EXPECT_TRUE(fs::is_regular_file(machine_.Host(app + L"\\Veltris.exe")));
  EXPECT_TRUE(fs::is_regular_file(machine_.Host(app + L"\\store_ui_dll.dll")));
  for (const char* root : {"HKLM", "HKCU"}) {
    std::string version;
    EXPECT_EQ(Tool("vreg", {"query", std::string(root) + "\\SOFTWARE\\Morvane\\Veltris\\Veltris", "Version"}, &version), 0);
    EXPECT_EQ(version, "5.2.0.17\n") << root;
  }
  // The product's programs record how they were started.
  EXPECT_EQ(RunProgram(folder + L"\\VeltrisLauncher.exe", L"--from=\"2\""), 0u);
  // The quotes of --from="2" are gone in what the launcher recorded.
  auto programs = JournalLines("program_journal.jsonl");
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0]["program"], "C:\\VeltrisData\\Component\\Veltris\\VeltrisLauncher.exe");
  EXPECT_EQ(programs[0]["arguments"], json::array({"--from=2"}));
}

TEST_F(ComponentsTest, SetupExitCodesCanBeStaged) {
  PackSamples();
  fs::create_directories(machine_.root() / "setup_stage");
  // The stage file is named after the component; with exit=5 and layout=no its setup returns 5 and
  // lays out nothing, as the next two checks show.
  std::ofstream(machine_.root() / "setup_stage" / "ZynEngine") << "exit=5\nlayout=no\n";
  ::setenv("VELTRIS_TOOLS", (fs::path(TEST_BINARY_DIR) / "tools").c_str(), 1);
  Extract(L"C:\\Downloads\\ZynEngine.7z", L"C:\\VeltrisData\\Component\\ZynEngine");
  EXPECT_EQ(RunProgram(L"C:\\VeltrisData\\Component\\ZynEngine\\Setup.exe", L"--install \"1\""), 5u);
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Program Files\\Morvane\\Veltris\\ZynEngine\\ZynEngine.exe")));

  ::setenv("VELTRIS_SETUP_EXIT_CODE", "7", 1);
  // VELTRIS_SETUP_EXIT_CODE, set just above, gives Image's setup its exit code and is unset right
  // after, so it does not carry into later tests of this process.
  Extract(L"C:\\Downloads\\Image.7z", L"C:\\VeltrisData\\Component\\Image");
  EXPECT_EQ(RunProgram(L"C:\\VeltrisData\\Component\\Image\\Setup.exe", L"--install \"1\""), 7u);
  ::unsetenv("VELTRIS_SETUP_EXIT_CODE");
  // One journal line per setup run, the ones staged to fail included.
  EXPECT_EQ(JournalLines("setup_journal.jsonl").size(), 2u);
}

}  // namespace
