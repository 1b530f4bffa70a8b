// The local service gateway (tools/vgateway) as a real peer of a test: run
// as a child process serving a folder of the test machine, with the maker's
// hosts mapped to it and its certificate trusted by the machine.
//
//   testsupport::TempMachine machine;
//   testsupport::GatewayPeer gateway(machine);
//   gateway.Reply("/v3/pczqx_client_update", R"({"code":0,...})");
//   ... the code under test posts to https://<production host>/v3/... ...
//   auto requests = gateway.Requests();  // the gateway's request log
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace testsupport {

class GatewayPeer {
 public:
  explicit GatewayPeer(TempMachine& machine, const std::vector<std::string>& extra_args = {});
  ~GatewayPeer();
  GatewayPeer(const GatewayPeer&) = delete;
  GatewayPeer& operator=(const GatewayPeer&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }

  // A canned reply for a path ("/v3/x"): its body, and optional meta (see
  // tools/vgateway/gateway.h) when not null.
  void Reply(const std::string& path, const std::string& body, const nlohmann::json& meta = nullptr) const;
  void Meta(const std::string& path, const nlohmann::json& meta) const;
  // A file served at /files/<name>, and the staging of its download
  // (tools/vgateway/gateway.h: rate, stall, drop).
  void File(const std::string& name, const std::string& content) const;
  void FileMeta(const std::string& name, const nlohmann::json& meta) const;

  // Serves the sample components the build packed (build/components, see
  // scripts/components/pack.sh): their archives under /files/, with the
  // client-update reply listing them returned, not served.
  nlohmann::json SampleComponents() const;
  // Paces the download of sample archive `name` (say "Veltris.7z") so that
  // its body takes `seconds` whatever the build made its size (a sanitizer
  // build's store stand-in, packed in the main archive, is several times
  // larger); `meta` may add other staging.
  void PaceSampleArchive(const std::string& name, double seconds, nlohmann::json meta = nlohmann::json::object()) const;

  // The request log, one object per request, oldest first.
  std::vector<nlohmann::json> Requests() const;

 private:
  std::filesystem::path root_;
  std::unique_ptr<SpawnedPeer> process_;
  int port_ = 0;
};

}  // namespace testsupport
