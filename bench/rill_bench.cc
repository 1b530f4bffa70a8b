// Downloader figures on loopback, at the installer's own settings (automatic
// slices of about 10 MiB, the 20 MiB cache) against curl and aria2 in the
// same run:
//   throughput: 256 MiB from nginx with 1, 4 and 8 threads, against
//     `curl -o` and `aria2c -x N -s N -k 1M`;
//   throttled: 80 MiB from nginx holding each connection to 4 MiB/s, N
//     threads against one and against aria2 with N connections;
//   memory: peak resident memory of a 1 GiB download with 4 and 8 threads
//     beside the process's base, and aria2's for the same download;
//   fixed slices (`--slice-count N`), the earlier headline, for comparison;
//   TLS: 256 MiB over HTTPS from the stand-in gateway and from nginx at the
//     installer's own settings (a slice transfer per processor, the MD5 made
//     while writing) and with one thread, against `curl -o`, and against
//     `curl -o` followed by `md5sum` (the same work done by hand);
//   kill and resume: rill_fetch killed at random points, resumed to the end.
// Every download runs as a child process (rill_fetch, curl, aria2c), timed
// from its start to its exit; each figure is the median of --runs rounds
// (default 3) in which the programs take turns, the peers first in the
// first, third... round and rill_fetch first in the others.
//
// Run by hand: ./build/bench/rill_bench [--runs N] [--only SECTION,...]
//              [--rill-fetch PATH]
// SECTION is throughput, throttled, memory, fixed, tls or resume; --rill-fetch
// measures another build of the tool. Needs nginx and aria2 (Debian's;
// scripts/deps.sh --bench) and about 3 GiB of free disk.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "tests/support/script_server.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

std::string g_rill_fetch = RILL_FETCH_PATH;

// A machine in a temporary folder for the whole program; the tool runs on it.
struct BenchMachine {
  fs::path root;
  explicit BenchMachine(double time_scale) {
    std::string templ = (fs::temp_directory_path() / "rillbench-XXXXXX").string();
    root = mkdtemp(templ.data());
    fs::create_directories(root / "drive_c");
    std::ofstream(root / "machine.json") << nlohmann::json{{"time_scale", time_scale}, {"loopback_only", true}}.dump();
    platform::SetMachineRoot(root);  // exported to the children too
  }
  ~BenchMachine() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path C(const std::string& name) const { return root / "drive_c" / name; }
};

struct RunResult {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;  // the child's peak resident memory
};

// Runs a program (found on PATH) with its output dropped.
RunResult RunChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  RunResult r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return r;
}

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Range(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char a[32], b[32];
  std::snprintf(a, sizeof(a), format, *std::min_element(v.begin(), v.end()));
  std::snprintf(b, sizeof(b), format, *std::max_element(v.begin(), v.end()));
  return std::string(a) + " to " + b;
}

void WritePatternFile(const fs::path& p, std::int64_t size) {
  std::ofstream out(p, std::ios::binary);
  for (std::int64_t off = 0; off < size; off += kMiB) {
    std::string piece = rilltest::PatternBytes(off, std::min(kMiB, size - off));
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
}

bool SameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::string bx(static_cast<size_t>(kMiB), '\0'), by(static_cast<size_t>(kMiB), '\0');
  for (;;) {
    x.read(bx.data(), kMiB);
    y.read(by.data(), kMiB);
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (std::memcmp(bx.data(), by.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
}

// Writes a file out and drops it from the page cache, so that the next
// reader reads it from the disk.
void DropFromPageCache(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// nginx serving a folder on a loopback port: files under /slow/ are sent at
// 4 MiB/s per request. Runs as a child of this program and ends with it.
class Nginx {
 public:
  // With a certificate and key, it serves over TLS (https://localhost:PORT/).
  explicit Nginx(const fs::path& prefix, const fs::path& tls_cert = {}, const fs::path& tls_key = {})
      : prefix_(prefix), tls_(!tls_cert.empty()) {
    const std::string listen = tls_ ? " ssl;\n    ssl_certificate " + tls_cert.string() +
                                          ";\n    ssl_certificate_key " + tls_key.string() + ";\n"
                                    : ";\n";
    fs::create_directories(prefix_ / "www" / "slow");
    fs::create_directories(prefix_ / "tmp");
    port_ = FreePort();
    std::ofstream(prefix_ / "nginx.conf")
        << "worker_processes 2;\n"
           "pid "
        << (prefix_ / "nginx.pid").string() << ";\nerror_log " << (prefix_ / "error.log").string()
        << " warn;\n"
           "events { worker_connections 256; }\n"
           "http {\n"
           "  access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;\n"
           "  default_type application/octet-stream;\n"
           "  client_body_temp_path " << (prefix_ / "tmp").string() << ";\n"
           "  proxy_temp_path " << (prefix_ / "tmp").string() << ";\n"
           "  fastcgi_temp_path " << (prefix_ / "tmp").string() << ";\n"
           "  uwsgi_temp_path " << (prefix_ / "tmp").string() << ";\n"
           "  scgi_temp_path " << (prefix_ / "tmp").string() << ";\n"
           "  server {\n"
           "    listen 127.0.0.1:" << port_ << listen <<
           "    root " << (prefix_ / "www").string() << ";\n"
           "    location /slow/ { limit_rate 4m; }\n"
           "  }\n"
           "}\n";
    // Workers may run as an unprivileged user: let them read the files.
    for (const fs::path& p : {prefix_.parent_path(), prefix_, prefix_ / "www", prefix_ / "www" / "slow"}) {
      ::chmod(p.c_str(), 0755);
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Start() {
    std::vector<std::string> args = {"nginx", "-p", prefix_.string(), "-c", (prefix_ / "nginx.conf").string(),
                                     "-e", (prefix_ / "error.log").string(), "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "nginx", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 500; ++i) {
      if (Accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Places a file of pattern bytes at `name` (under www/).
  fs::path Serve(const std::string& name, std::int64_t size) {
    fs::path p = prefix_ / "www" / name;
    WritePatternFile(p, size);
    ::chmod(p.c_str(), 0644);
    return p;
  }
  std::string Url(const std::string& name) const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/" + name;
  }
  fs::path Www() const { return prefix_ / "www"; }

 private:
  fs::path prefix_;
  bool tls_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct Peers {
  BenchMachine& machine;
  Nginx& nginx;

  RunResult Rill(const std::string& name, int threads, std::int64_t fixed_slices = 0) {
    fs::remove(machine.C("rill.bin"));
    std::vector<std::string> args = {g_rill_fetch, nginx.Url(name), "C:\\rill.bin", "--threads",
                                     std::to_string(threads)};
    if (fixed_slices > 0) {
      args.push_back("--slice-count");
      args.push_back(std::to_string(fixed_slices));
    }
    return RunChild(args);
  }
  RunResult Curl(const std::string& name) {
    fs::remove(machine.C("curl.bin"));
    return RunChild({"curl", "-s", "-o", machine.C("curl.bin").string(), nginx.Url(name)});
  }
  RunResult Aria2(const std::string& name, int connections) {
    fs::remove(machine.C("aria2.bin"));
    std::string n = std::to_string(connections);
    return RunChild({"aria2c", "-x", n, "-s", n, "-k", "1M", "-q", "--allow-overwrite=true",
                     "--auto-file-renaming=false", "-d", machine.C("").string(), "-o", "aria2.bin",
                     nginx.Url(name)});
  }
  bool Check(const char* what, const fs::path& got, const fs::path& source) {
    if (SameFiles(got, source)) return true;
    std::printf("!! %s: the downloaded file differs from the served one\n", what);
    return false;
  }
};

double MiBps(std::int64_t bytes, double seconds) { return seconds > 0 ? bytes / static_cast<double>(kMiB) / seconds : 0; }

// The stand-in gateway (tools/vgateway) serving <dir>/root over TLS, as the
// installer meets it: its certificate names the maker's hosts, localhost and
// 127.0.0.1. Runs as a child of this program and ends with it.
class Gateway {
 public:
  explicit Gateway(const fs::path& dir) : dir_(dir) { fs::create_directories(dir_ / "root" / "files"); }
  ~Gateway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Start() {
    std::vector<std::string> args = {VGATEWAY_PATH, "--root", (dir_ / "root").string(), "--state",
                                     (dir_ / "state").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream out(dir_ / "out.txt");
      std::string word;
      int port = 0;
      if (out >> word >> port && word == "port") port_ = port;
    }
    return port_ > 0;
  }
  fs::path File(const std::string& name) const { return dir_ / "root" / "files" / name; }
  std::string Url(const std::string& name) const { return "https://pcapi.morvane.com/files/" + name; }
  int port() const { return port_; }
  fs::path Ca() const { return dir_ / "state" / "gateway_ca.pem"; }
  fs::path Cert() const { return dir_ / "state" / "gateway_server.crt"; }
  fs::path Key() const { return dir_ / "state" / "gateway_server.key"; }
  // The machine.json part that maps the maker's hosts here and trusts it.
  nlohmann::json Fragment() const {
    std::ifstream in(dir_ / "state" / "machine_fragment.json");
    return nlohmann::json::parse(in, nullptr, false);
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Over TLS, at the installer's own settings (automatic slices, a slice
// transfer per processor, the MD5 made while writing), from the stand-in
// gateway and from nginx, against `curl -o` over TLS, the same download with
// one thread, and the same without the MD5 (the transfer alone, what curl
// does); and against `curl -o` followed by `md5sum`.
void Tls(BenchMachine& m, int runs) {
  const std::int64_t size = 256 * kMiB;
  Gateway gateway(m.root / "gateway");
  if (!gateway.Start()) {
    std::printf("\n## TLS: the gateway did not start\n");
    return;
  }
  const fs::path source = gateway.File("f256.bin");
  WritePatternFile(source, size);
  Nginx nginx(m.root / "nginx_tls", gateway.Cert(), gateway.Key());
  fs::create_hard_link(source, nginx.Www() / "f256.bin");
  ::chmod(source.c_str(), 0644);
  if (!nginx.Start()) {
    std::printf("\n## TLS: nginx did not start\n");
    return;
  }
  nlohmann::json config = gateway.Fragment();
  config["loopback_only"] = true;
  config["time_scale"] = 1.0;
  std::ofstream(m.root / "machine.json") << config.dump();
  const int installer_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  struct Server {
    const char* name;
    std::string url;
    std::vector<std::string> curl_extra;
  };
  const std::string connect_to = "pcapi.morvane.com:443:127.0.0.1:" + std::to_string(gateway.port());
  const Server servers[] = {{"stand-in gateway", gateway.Url("f256.bin"), {"--connect-to", connect_to}},
                            {"nginx", nginx.Url("f256.bin"), {}}};
  std::map<std::string, std::vector<double>> curl, rill_n, rill_1, rill_bare, n_vs_curl, one_vs_curl, bare_vs_curl;
  // curl -o followed by md5sum: the same work as the installer's download
  // with its MD5, done by hand.
  std::map<std::string, std::vector<double>> curl_md5, n_vs_curl_md5;
  bool ok = true;
  auto rill = [&](const std::string& url, int threads, bool md5 = true) {
    fs::remove(m.C("rill.bin"));
    std::vector<std::string> args = {g_rill_fetch, url, "C:\\rill.bin", "--threads", std::to_string(threads)};
    if (md5) args.push_back("--md5");
    return RunChild(args);
  };
  for (int round = 0; round < runs; ++round) {
    for (const Server& server : servers) {
      // The sides take turns at going first: curl in even rounds (0, 2...),
      // rill_fetch in odd ones.
      RunResult c, sum, n, one, bare;
      auto by_curl = [&] {
        fs::remove(m.C("curl.bin"));
        std::vector<std::string> args = {"curl", "-s", "-f", "--cacert", gateway.Ca().string(), "-o",
                                         m.C("curl.bin").string()};
        args.insert(args.end(), server.curl_extra.begin(), server.curl_extra.end());
        args.push_back(server.url);
        c = RunChild(args);
        ok = ok && c.ok && SameFiles(m.C("curl.bin"), source);
        // md5sum reads the file from the disk, not from the page cache curl
        // just filled (rill_fetch digests the bytes as they arrive).
        DropFromPageCache(m.C("curl.bin"));
        sum = RunChild({"md5sum", m.C("curl.bin").string()});
        ok = ok && sum.ok;
      };
      auto by_rill = [&] {
        n = rill(server.url, installer_threads);
        ok = ok && n.ok && SameFiles(m.C("rill.bin"), source);
        one = rill(server.url, 1);
        ok = ok && one.ok && SameFiles(m.C("rill.bin"), source);
        bare = rill(server.url, installer_threads, false);
        ok = ok && bare.ok && SameFiles(m.C("rill.bin"), source);
      };
      if (round % 2 == 0) {
        by_curl();
        by_rill();
      } else {
        by_rill();
        by_curl();
      }
      curl[server.name].push_back(MiBps(size, c.seconds));
      rill_n[server.name].push_back(MiBps(size, n.seconds));
      rill_1[server.name].push_back(MiBps(size, one.seconds));
      n_vs_curl[server.name].push_back(c.seconds / n.seconds);
      one_vs_curl[server.name].push_back(c.seconds / one.seconds);
      rill_bare[server.name].push_back(MiBps(size, bare.seconds));
      bare_vs_curl[server.name].push_back(c.seconds / bare.seconds);
      curl_md5[server.name].push_back(MiBps(size, c.seconds + sum.seconds));
      n_vs_curl_md5[server.name].push_back((c.seconds + sum.seconds) / n.seconds);
    }
  }
  fs::remove(m.C("rill.bin"));
  fs::remove(m.C("curl.bin"));
  std::printf("\n## TLS: 256 MiB over HTTPS, automatic slices, MD5 while writing (%d rounds%s)\n\n", runs,
              ok ? "" : ", SOME RUNS FAILED");
  std::printf("| server | rill_fetch, %d threads MiB/s | rill_fetch, 1 thread MiB/s | same %d threads without the MD5 "
              "MiB/s | curl -o MiB/s | %d threads / curl | 1 thread / curl | without the MD5 / curl |\n",
              installer_threads, installer_threads, installer_threads);
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Server& server : servers) {
    const std::string k = server.name;
    std::printf("| %s | %.0f (%s) | %.0f (%s) | %.0f (%s) | %.0f (%s) | %.2fx (%s) | %.2fx (%s) | %.2fx (%s) |\n",
                k.c_str(), Median(rill_n[k]), Range(rill_n[k], "%.0f").c_str(), Median(rill_1[k]),
                Range(rill_1[k], "%.0f").c_str(), Median(rill_bare[k]), Range(rill_bare[k], "%.0f").c_str(),
                Median(curl[k]), Range(curl[k], "%.0f").c_str(), Median(n_vs_curl[k]),
                Range(n_vs_curl[k], "%.2f").c_str(), Median(one_vs_curl[k]), Range(one_vs_curl[k], "%.2f").c_str(),
                Median(bare_vs_curl[k]), Range(bare_vs_curl[k], "%.2f").c_str());
  }
  std::printf("\n| server | curl -o, then md5sum MiB/s | rill_fetch, %d threads / (curl -o, then md5sum) |\n",
              installer_threads);
  std::printf("|---|---|---|\n");
  for (const Server& server : servers) {
    const std::string k = server.name;
    std::printf("| %s | %.0f (%s) | %.2fx (%s) |\n", k.c_str(), Median(curl_md5[k]), Range(curl_md5[k], "%.0f").c_str(),
                Median(n_vs_curl_md5[k]), Range(n_vs_curl_md5[k], "%.2f").c_str());
  }
  std::fflush(stdout);
}

void Throughput(Peers& p, int runs) {
  const std::int64_t size = 256 * kMiB;
  fs::path source = p.nginx.Serve("f256.bin", size);
  const int threads[] = {1, 4, 8};
  std::vector<double> curl;
  std::map<int, std::vector<double>> rill, aria2, vs_curl, vs_aria2;
  bool ok = true;
  for (int round = 0; round < runs; ++round) {
    // The sides take turns at going first: the peers in even rounds (curl
    // before the thread counts, aria2c before rill_fetch), rill_fetch in odd
    // ones (curl after them).
    const bool peers_first = round % 2 == 0;
    RunResult c;
    auto by_curl = [&] {
      c = p.Curl("f256.bin");
      ok = ok && c.ok && p.Check("curl", p.machine.C("curl.bin"), source);
      curl.push_back(MiBps(size, c.seconds));
    };
    if (peers_first) by_curl();
    std::map<int, RunResult> rs, as;
    for (int n : threads) {
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == peers_first) {
          as[n] = p.Aria2("f256.bin", n);
          ok = ok && as[n].ok && p.Check("aria2c", p.machine.C("aria2.bin"), source);
        } else {
          rs[n] = p.Rill("f256.bin", n);
          ok = ok && rs[n].ok && p.Check("rill_fetch", p.machine.C("rill.bin"), source);
        }
      }
    }
    if (!peers_first) by_curl();
    for (int n : threads) {
      const RunResult& r = rs[n];
      const RunResult& a = as[n];
      rill[n].push_back(MiBps(size, r.seconds));
      aria2[n].push_back(MiBps(size, a.seconds));
      vs_curl[n].push_back(c.seconds / r.seconds);
      vs_aria2[n].push_back(a.seconds / r.seconds);
    }
  }
  std::printf("\n## Throughput: 256 MiB from nginx, automatic slices (%d rounds%s)\n\n", runs,
              ok ? "" : ", SOME RUNS FAILED");
  std::printf("| threads | rill_fetch MiB/s | curl -o MiB/s | aria2c -x N -s N MiB/s | rill / curl | rill / aria2 |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (int n : threads) {
    std::printf("| %d | %.0f (%s) | %.0f (%s) | %.0f (%s) | %.2fx (%s) | %.2fx (%s) |\n", n, Median(rill[n]),
                Range(rill[n], "%.0f").c_str(), Median(curl), Range(curl, "%.0f").c_str(), Median(aria2[n]),
                Range(aria2[n], "%.0f").c_str(), Median(vs_curl[n]), Range(vs_curl[n], "%.2f").c_str(),
                Median(vs_aria2[n]), Range(vs_aria2[n], "%.2f").c_str());
  }
  std::fflush(stdout);
}

void Fixed(Peers& p, int runs) {
  const std::int64_t size = 256 * kMiB;
  fs::path source = p.nginx.Serve("f256.bin", size);
  const int slices[] = {1, 4};
  std::vector<double> curl;
  std::map<int, std::vector<double>> rill, vs_curl;
  bool ok = true;
  for (int round = 0; round < runs; ++round) {
    // curl first in even rounds, last in odd ones.
    RunResult c;
    if (round % 2 == 0) c = p.Curl("f256.bin");
    std::map<int, RunResult> rs;
    for (int n : slices) {
      rs[n] = p.Rill("f256.bin", n, n);
      ok = ok && rs[n].ok && p.Check("rill_fetch", p.machine.C("rill.bin"), source);
    }
    if (round % 2 == 1) c = p.Curl("f256.bin");
    ok = ok && c.ok;
    curl.push_back(MiBps(size, c.seconds));
    for (int n : slices) {
      rill[n].push_back(MiBps(size, rs[n].seconds));
      vs_curl[n].push_back(c.seconds / rs[n].seconds);
    }
  }
  std::printf("\n## Fixed slice counts (--slice-count N --threads N), 256 MiB from nginx (%d rounds%s)\n\n", runs,
              ok ? "" : ", SOME RUNS FAILED");
  std::printf("| slices | rill_fetch MiB/s | curl -o MiB/s | rill / curl |\n|---|---|---|---|\n");
  for (int n : slices) {
    std::printf("| %d | %.0f (%s) | %.0f (%s) | %.2fx (%s) |\n", n, Median(rill[n]), Range(rill[n], "%.0f").c_str(),
                Median(curl), Range(curl, "%.0f").c_str(), Median(vs_curl[n]), Range(vs_curl[n], "%.2f").c_str());
  }
  std::fflush(stdout);
}

void Throttled(Peers& p, int runs) {
  const std::int64_t size = 80 * kMiB;  // eight automatic slices
  fs::path source = p.nginx.Serve("slow/f80.bin", size);
  const int threads[] = {1, 4, 8};
  std::map<int, std::vector<double>> rill, aria2, vs_aria2;
  bool ok = true;
  for (int round = 0; round < runs; ++round) {
    for (int n : threads) {
      // aria2c first in even rounds, rill_fetch in odd ones.
      RunResult r, a;
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (round % 2 == 0)) {
          a = p.Aria2("slow/f80.bin", n);
          ok = ok && a.ok && p.Check("aria2c", p.machine.C("aria2.bin"), source);
        } else {
          r = p.Rill("slow/f80.bin", n);
          ok = ok && r.ok && p.Check("rill_fetch", p.machine.C("rill.bin"), source);
        }
      }
      rill[n].push_back(MiBps(size, r.seconds));
      aria2[n].push_back(MiBps(size, a.seconds));
      vs_aria2[n].push_back(a.seconds / r.seconds);
    }
  }
  const double one = Median(rill[1]);
  std::printf("\n## Throttled: 80 MiB from nginx at 4 MiB/s per connection, automatic slices (%d rounds%s)\n\n", runs,
              ok ? "" : ", SOME RUNS FAILED");
  std::printf("| threads | rill_fetch MiB/s | x one thread | aria2c -x N -s N MiB/s | rill / aria2 |\n");
  std::printf("|---|---|---|---|---|\n");
  for (int n : threads) {
    std::printf("| %d | %.2f (%s) | %.2fx (goal %.1fx) | %.2f (%s) | %.2fx (%s) |\n", n, Median(rill[n]),
                Range(rill[n], "%.2f").c_str(), one > 0 ? Median(rill[n]) / one : 0, 0.9 * n, Median(aria2[n]),
                Range(aria2[n], "%.2f").c_str(), Median(vs_aria2[n]), Range(vs_aria2[n], "%.2f").c_str());
  }
  std::fflush(stdout);
}

void Memory(Peers& p, int runs) {
  const std::int64_t size = 1024 * kMiB;
  fs::path source = p.nginx.Serve("f1g.bin", size);
  p.nginx.Serve("empty.bin", 0);
  const int threads[] = {4, 8};
  std::vector<double> base;
  std::map<int, std::vector<double>> rill, aria2, seconds;
  bool ok = true;
  for (int round = 0; round < runs; ++round) {
    RunResult b = p.Rill("empty.bin", 1);
    ok = ok && b.ok;
    base.push_back(b.peak_mib);
    for (int n : threads) {
      RunResult r = p.Rill("f1g.bin", n);
      ok = ok && r.ok && (round > 0 || p.Check("rill_fetch", p.machine.C("rill.bin"), source));
      rill[n].push_back(r.peak_mib);
      seconds[n].push_back(r.seconds);
      RunResult a = p.Aria2("f1g.bin", n);
      ok = ok && a.ok;
      aria2[n].push_back(a.peak_mib);
    }
  }
  fs::remove(p.machine.C("rill.bin"));
  fs::remove(p.machine.C("aria2.bin"));
  const double b = Median(base);
  std::printf("\n## Peak resident memory, 1 GiB from nginx, automatic slices (%d rounds%s)\n\n", runs,
              ok ? "" : ", SOME RUNS FAILED");
  std::printf("rill_fetch's base (a zero-length download): %.1f MiB (%s)\n\n", b, Range(base, "%.1f").c_str());
  std::printf("| threads | rill_fetch peak MiB | above base | goal | aria2c peak MiB | rill / aria2 | rill s |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (int n : threads) {
    std::printf("| %d | %.1f (%s) | %.1f | <= %.1f | %.1f (%s) | %.2fx | %.2f |\n", n, Median(rill[n]),
                Range(rill[n], "%.1f").c_str(), Median(rill[n]) - b, b + 28, Median(aria2[n]),
                Range(aria2[n], "%.1f").c_str(), Median(aria2[n]) > 0 ? Median(rill[n]) / Median(aria2[n]) : 0,
                Median(seconds[n]));
  }
  std::fflush(stdout);
}

std::int64_t IndexStored(const fs::path& index) {
  std::ifstream in(index, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() <= 29) return 0;
  try {
    std::int64_t total = 0;
    for (const auto& s : nlohmann::json::parse(text.substr(29)).at("slices")) total += s.at("capacity").get<std::int64_t>();
    return total;
  } catch (const std::exception&) {
    return 0;
  }
}

// rill_fetch killed at random points; each new run resumes from the index.
// "refetched" is what the server sent beyond the file size; "bound" is, per
// kill, what the server had sent in that run beyond the progress the index
// recorded (bytes received since the last index write, plus bytes in flight).
void KillAndResume(const BenchMachine& m) {
  rilltest::ScriptServer server;
  rilltest::Route r;
  r.pattern_size = 128 * kMiB;
  r.rate = 16 * kMiB;
  server.Set("/f", r);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(300, 1200);
  int kills = 0;
  std::int64_t bound = 0;
  bool ok = false;
  for (int round = 0; round < 6; ++round) {
    std::int64_t stored_before = IndexStored(m.C("k.bin.rillindex"));
    std::int64_t sent_before = server.BodyBytesSent();
    std::vector<std::string> args = {g_rill_fetch, server.Url("/f"), "C:\\k.bin", "--threads", "4",
                                     "--slice-count", "4"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (round < 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ++kills;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the server notice
        std::int64_t stored_after = IndexStored(m.C("k.bin.rillindex"));
        bound += (server.BodyBytesSent() - sent_before) - (stored_after - stored_before);
        continue;
      }
    } else {
      waitpid(pid, &status, 0);
    }
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    break;
  }
  bool correct = false;
  {
    std::ifstream in(m.C("k.bin"), std::ios::binary);
    std::string buf(static_cast<size_t>(kMiB), '\0');
    correct = ok;
    for (std::int64_t off = 0; correct && off < r.pattern_size; off += kMiB) {
      in.read(buf.data(), kMiB);
      correct = in.gcount() == kMiB && buf == rilltest::PatternBytes(off, kMiB);
    }
  }
  std::int64_t refetched = server.BodyBytesSent() - r.pattern_size;
  std::printf("\n## Kill and resume: 128 MiB, 4 slices at 16 MiB/s each, rill_fetch SIGKILLed at random points\n\n");
  std::printf("kills %d, bytes %s, re-fetched %.1f MiB, bound %.1f MiB (%s)\n", kills, correct ? "correct" : "WRONG",
              static_cast<double>(refetched) / kMiB, static_cast<double>(bound) / kMiB,
              refetched <= bound ? "within" : "BEYOND");
  fs::remove(m.C("k.bin"));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) only.insert(item);
    } else if (a == "--rill-fetch" && i + 1 < argc) {
      g_rill_fetch = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: rill_bench [--runs N] [--only throughput,throttled,memory,fixed,tls,resume] "
                   "[--rill-fetch PATH]\n");
      return 2;
    }
  }
  auto wanted = [&](const char* section) { return only.empty() || only.count(section) > 0; };
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("# rill_bench: %s, %u hardware threads, load average %.1f %.1f %.1f at start\n", g_rill_fetch.c_str(),
              std::thread::hardware_concurrency(), load[0], load[1], load[2]);
  std::fflush(stdout);

  BenchMachine machine(1.0);
  bool need_peers =
      wanted("throughput") || wanted("throttled") || wanted("memory") || wanted("fixed") || wanted("tls");
  if (need_peers) {
    if (!HaveProgram("nginx") || !HaveProgram("aria2c") || !HaveProgram("curl")) {
      std::printf("nginx, aria2c and curl are needed (scripts/deps.sh --bench)\n");
      return 1;
    }
    Nginx nginx(machine.root / "nginx");
    if (!nginx.Start()) {
      std::printf("nginx did not start\n");
      return 1;
    }
    Peers peers{machine, nginx};
    if (wanted("throughput")) Throughput(peers, runs);
    if (wanted("throttled")) Throttled(peers, runs);
    if (wanted("memory")) Memory(peers, runs);
    if (wanted("fixed")) Fixed(peers, runs);
    if (wanted("tls")) Tls(machine, runs);
  }
  if (wanted("resume")) KillAndResume(machine);
  getloadavg(load, 3);
  std::printf("\nload average %.1f %.1f %.1f at the end\n", load[0], load[1], load[2]);
  return 0;
}
