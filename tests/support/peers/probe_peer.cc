// A second process for the device-identity and security-software tests:
// their state is once per process, so each test runs a fresh one. The
// arguments are steps, run in order; each step that answers prints one line.
//
//   get              "dravi:<GetDraviId>"
//   kuvo40, kuvo32   "kuvo40:<GetKuvo40>", "kuvo32:<GetKuvo32>"
//   iskuvo           "iskuvo:<true|false>"
//   devid            "devid:<the report SDK's device id>"
//   ensure           "ensure:<0|1>"
//   load:<folder>    "load:<code>" (DraviClient::Load; "load:" an empty folder,
//                    "load!" a null one)
//   init:<folder>    "init:<code>" (DraviClient::Init with {"GUID": "g"} and flag 1)
//   steer:<name>=<text>   writes the stand-in library's steering file
//   place            copies DRAVI_LIBRARY_SOURCE (host) to DRAVI_LIBRARY_TARGET (Windows path)
//   partner          takes the channel verdict from the partner channel's adapter
//   threads:<n>      n threads call GetDraviId, GetKuvo40 and GetKuvo32 at once;
//                    "threads:<distinct ids seen>"
//   log:<name>, endlog    starts the process log ("logpath:<its Windows path>")
//                    and stops it
//   regwrite:<n>     writes the stored security-software type
//   product          MultiInst::Init(L"Veltris")
//   sst              "sst:<GetSecuritySoftwareType>"
//   wait_sst         calls GetSecuritySoftwareType, waits (up to 30 s) until
//                    the registry value exists, calls it again: "sst:<value>"
//   compute          ComputeSecuritySoftwareType
//   query            "query:<n>" and one "name:<text>" line per name
//   sta              CoInitializeEx(COINIT_APARTMENTTHREADED) on this thread
// Ends with "done".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hex_text.h"
#include "base/logger.h"
#include "base/user_folders.h"
#include "common/env/channel_interface.h"
#include "common/env/device_id.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/probes/dravi_kuvo.h"
#include "common/probes/security_software.h"
#include "platform/com.h"
#include "platform/paths.h"
#include "report/lumvar_client.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string After(const std::string& step, const std::string& prefix) { return step.substr(prefix.size()); }

bool Starts(const std::string& step, const std::string& prefix) { return step.rfind(prefix, 0) == 0; }

void Steer(const std::string& assignment) {
  const char* dir = std::getenv("DRAVI_STAND_IN_DIR");
  const std::size_t eq = assignment.find('=');
  if (dir == nullptr || eq == std::string::npos) std::exit(3);
  std::ofstream out(std::string(dir) + "/" + assignment.substr(0, eq), std::ios::binary | std::ios::trunc);
  out << assignment.substr(eq + 1);
}

void Place() {
  const char* source = std::getenv("DRAVI_LIBRARY_SOURCE");
  const char* target = std::getenv("DRAVI_LIBRARY_TARGET");
  if (source == nullptr || target == nullptr) std::exit(3);
  auto host = platform::HostPath(Utf8ToWide(target));
  if (!host) std::exit(3);
  std::filesystem::create_directories(host->parent_path());
  std::filesystem::copy_file(source, *host, std::filesystem::copy_options::overwrite_existing);
}

void Threads(int count) {
  std::vector<std::string> ids(static_cast<std::size_t>(count) * 3);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&ids, i] {
      ids[i * 3] = dravi_kuvo::GetDraviId();
      ids[i * 3 + 1] = dravi_kuvo::GetKuvo40();
      ids[i * 3 + 2] = dravi_kuvo::GetKuvo32();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> dravi;
  for (int i = 0; i < count; ++i) {
    dravi.insert(ids[i * 3]);
    dravi.insert(ids[i * 3 + 1]);
  }
  std::string line = "threads:";
  for (const auto& id : dravi) line += id + ";";
  Say(line);
}

}  // namespace

int main(int argc, char** argv) {
  // As start-up does: service requests and the identity library carry the
  // report SDK's device id.
  SetDeviceIdSource([] { return LumvarClient::LumvarDeviceId(); });
  std::shared_ptr<sdk_channel::KuvoChannelInterface> partner;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "get") {
      Say("dravi:" + dravi_kuvo::GetDraviId());
    } else if (step == "kuvo40") {
      Say("kuvo40:" + dravi_kuvo::GetKuvo40());
    } else if (step == "kuvo32") {
      Say("kuvo32:" + dravi_kuvo::GetKuvo32());
    } else if (step == "iskuvo") {
      Say(std::string("iskuvo:") + (dravi_kuvo::DraviKuvo::isKuvo() ? "true" : "false"));
    } else if (step == "devid") {
      Say("devid:" + LumvarClient::LumvarDeviceId());
    } else if (step == "ensure") {
      Say(std::string("ensure:") + (dravi_kuvo::DraviClient::Instance().EnsureStarted() ? "1" : "0"));
    } else if (step == "load!") {
      Say("load:" + std::to_string(dravi_kuvo::DraviClient::Instance().Load(nullptr)));
    } else if (Starts(step, "load:")) {
      const std::wstring folder = Utf8ToWide(After(step, "load:"));
      Say("load:" + std::to_string(dravi_kuvo::DraviClient::Instance().Load(folder.c_str())));
    } else if (Starts(step, "init:")) {
      const std::wstring folder = Utf8ToWide(After(step, "init:"));
      Say("init:" + std::to_string(dravi_kuvo::DraviClient::Instance().Init({{"GUID", "g"}}, 1, folder.c_str())));
    } else if (Starts(step, "steer:")) {
      Steer(After(step, "steer:"));
    } else if (step == "place") {
      Place();
    } else if (step == "partner") {
      partner = sdk_channel::KuvoChannelInterface::createInterfaceFromId("Pyxa");
      dravi_kuvo::DraviKuvo::SetChannelInterfaceForTesting(partner.get());
    } else if (Starts(step, "threads:")) {
      Threads(std::stoi(After(step, "threads:")));
    } else if (Starts(step, "log:")) {
      Logger::Instance().Init(After(step, "log:"), std::ios::trunc, LogTempPath(), kProductTempFolder);
      Say("logpath:" + WideToUtf8(Logger::Instance().path()));
    } else if (step == "endlog") {
      Logger::Instance().Shutdown();
    } else if (step == "product") {
      MultiInst::Instance().Init(L"Veltris");
    } else if (step == "sst") {
      Say("sst:" + std::to_string(GetSecuritySoftwareType()));
    } else if (step == "wait_sst") {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::int32_t type = GetSecuritySoftwareType();
      while (!RegHasQword(MultiInst::Instance().product_key(), L"SecuritySoftwareType") &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      type = GetSecuritySoftwareType();
      Say("sst:" + std::to_string(type));
    } else if (Starts(step, "regwrite:")) {
      RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().product_key(), L"SecuritySoftwareType",
                    std::stoull(After(step, "regwrite:")));
    } else if (step == "compute") {
      ComputeSecuritySoftwareType();
    } else if (step == "query") {
      std::vector<std::wstring> names = {L"before"};
      QueryAntivirusProducts(names);
      Say("query:" + std::to_string(names.size() - 1));
      for (std::size_t n = 1; n < names.size(); ++n) Say("name:" + WideToUtf8(names[n]));
    } else if (step == "sta") {
      platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
  }
  Say("done");
  // The computation's thread is detached and may still be leaving the
  // registry call whose result the last step saw: end without running the
  // process's destructors under it.
  std::_Exit(0);
}
