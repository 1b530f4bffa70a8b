/*
 * Runs tools/vgateway as a child process and stages it through files under the machine's gateway
 * folder: replies and their meta under api/, downloads and their staging meta under files/, and
 * the request log read from state/. The constructor must finish first, since it makes those
 * folders, learns the port, maps the gateway's hosts and trusts its certificate; the other methods
 * only write or read files there.
 */
#include "tests/support/gateway_peer.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/host_files.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

fs::path ApiPath(const fs::path& root, const std::string& path) {
  // Leading slashes are stripped because appending an absolute path with / would replace the root:
  // "/v3/x" becomes root/api/v3/x, to which Reply and Meta add their suffixes.
  std::string rel = path;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return root / "api" / rel;
}

}  // namespace

GatewayPeer::GatewayPeer(TempMachine& machine, const std::vector<std::string>& extra_args)
    : root_(machine.root() / "gateway") {
  fs::create_directories(root_ / "api");
  fs::create_directories(root_ / "files");
  std::vector<std::string> args = {"--root", root_.string(), "--state", (root_ / "state").string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<SpawnedPeer>(BuiltProgram("tools/vgateway"), args);
  // The gateway must first print "port N" and then "fragment PATH"; a missing or differently
  // prefixed line throws before any host is mapped.
  auto port_line = process_->ReadLine();
  auto fragment_line = process_->ReadLine();
  if (!port_line || port_line->rfind("port ", 0) != 0 || !fragment_line ||
      fragment_line->rfind("fragment ", 0) != 0) {
    throw std::runtime_error("vgateway did not start");
  }
  // substr skips the 5 and 9 characters of "port " and "fragment "; the fragment line names a JSON
  // file, which is read and parsed.
  port_ = std::stoi(port_line->substr(5));
  auto fragment = nlohmann::json::parse(Slurp(fragment_line->substr(9)));
  // Every listed host is pointed at this one port; the target each names is not used.
  for (const auto& [host, target] : fragment["hosts"].items()) machine.MapHost(host, port_);
  machine.TrustCertificate(Slurp(fragment["ca_bundle"].get<std::string>()));
}

GatewayPeer::~GatewayPeer() {
  if (process_ && process_->started()) {
    // Waits after SIGTERM so the child has ended before the process handle is destroyed.
    process_->Kill(SIGTERM);
    process_->Wait();
  }
}

void GatewayPeer::Reply(const std::string& path, const std::string& body, const nlohmann::json& meta) const {
  fs::path base = ApiPath(root_, path);
  fs::create_directories(base.parent_path());
  // Truncates, so a later Reply for the same path replaces the earlier body.
  std::ofstream(base.string() + ".json", std::ios::binary | std::ios::trunc) << body;
  if (!meta.is_null()) Meta(path, meta);
}

void GatewayPeer::Meta(const std::string& path, const nlohmann::json& meta) const {
  fs::path base = ApiPath(root_, path);
  fs::create_directories(base.parent_path());
  std::ofstream(base.string() + ".meta.json", std::ios::binary | std::ios::trunc) << meta.dump();
}

void GatewayPeer::File(const std::string& name, const std::string& content) const {
  fs::path p = root_ / "files" / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

nlohmann::json GatewayPeer::SampleComponents() const {
  const fs::path packed = fs::path(TEST_BINARY_DIR) / "components";
  auto reply = nlohmann::json::parse(Slurp(packed / "client_update.json"));
  // Only the .7z archives are copied into files/.
  for (const auto& entry : fs::directory_iterator(packed)) {
    if (entry.path().extension() == ".7z") {
      fs::copy_file(entry.path(), root_ / "files" / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
  }
  return reply;
}

void GatewayPeer::PaceSampleArchive(const std::string& name, double seconds, nlohmann::json meta) const {
  const auto size = fs::file_size(fs::path(TEST_BINARY_DIR) / "components" / name);
  // Size over seconds, at least 1 byte/s: a 6,000,000-byte archive over 2 seconds gets 3,000,000;
  // a 10-byte one over 100 seconds truncates to 0 and is raised to 1.
  meta["rate_bytes_per_s"] = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(size) / seconds));
  FileMeta(name, meta);
}

void GatewayPeer::FileMeta(const std::string& name, const nlohmann::json& meta) const {
  fs::path p = root_ / "files" / (name + ".meta.json");
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << meta.dump();
}

std::vector<nlohmann::json> GatewayPeer::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(root_ / "state" / "requests.jsonl", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped, and a missing log gives an empty list.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace testsupport
