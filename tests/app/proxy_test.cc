// Start-up clears the proxy variables a parent's environment hands down, in
// every spelling libcurl reads, so the installer's requests never go through
// them: the installer runs with such a variable on a machine whose service
// hosts are not staged, so its start-up request goes nowhere but, through a
// proxy, would reach the proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/spawned_peer.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;

int RunProgram(const std::string& tool, const std::vector<std::string>& args) {
  testsupport::SpawnedPeer peer(testsupport::BuiltProgram(tool), args);
  return peer.Wait();
}

TEST(ProxyTest, AParentsProxyVariablesDoNotReachTheRequests) {
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    testsupport::TempMachine machine;
    const fs::path program = machine.Host(L"C:\\Users\\User\\Downloads\\VeltrisInstaller.exe");
    fs::create_directories(program.parent_path());
    fs::copy_file(testsupport::BuiltProgram("src/veltris_install"), program, fs::copy_options::overwrite_existing);
    const fs::path block = machine.root() / "block.json";
    std::ofstream(block) << R"({"channel_id":2000,"app_id":"com.game"})";  // an app: its detail is asked for
    ASSERT_EQ(RunProgram("tools/vblock", {"append", program.string(), block.string()}), 0);

    testsupport::TcpPeer proxy(testsupport::TcpPeer::Mode::kClose);
    testsupport::SpawnedPeer installer(program, {"--mode=2"},
                                       {{variable, "http://127.0.0.1:" + std::to_string(proxy.port())}});
    // No service host answers: the install ends with 1, its component-list
    // request failed (through a proxy it would have been asked of the proxy).
    EXPECT_EQ(installer.Wait(), 1) << variable;
    EXPECT_EQ(proxy.Accepted(), 0u) << variable << " reached the proxy: " << proxy.Received();
  }
}

}  // namespace
