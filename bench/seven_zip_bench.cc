// Unpacking with the 7z kit against 7-Zip's own `7z x`, side by side on the
// same archives: one large file, many small files in folders of 200 (or
// --per-folder N), and small files all in one folder (5,000 and 20,000, or
// --one-folder N,M,...; 0 for none). Each archive is made once by 7-Zip
// (`7z a`, its defaults) and once by the kit (the one-folder sets by the kit
// only, as the product's archives are made); each unpack runs into a fresh
// folder of a machine on the host's disk, by the kit and by `7z x` in turn,
// the kit first in odd rounds and `7z x` first in even ones, each side a
// process of its own started for the unpack and timed from its start to its
// exit (the kit's: this program again, with --unpack), and the best
// and median times of the rounds are printed with both ratios and the kit's
// time per file. Beside them: the processor time each side spent (user and
// system, medians), and `7z t` on the same archive (7-Zip decoding it and
// checking its CRCs, no file written). On the N cores the bench may run
// on, no unpack ends sooner than its processor time over N, so `7z x`'s wall
// time over its processor time / N is the ratio a kit doing 7-Zip's work at
// 7-Zip's cost would reach with every core busy throughout ("at 7z x's
// CPU").
//
//   build/bench/seven_zip_bench [--rounds N] [--large-mib N] [--small-files N] [--per-folder N]
//                               [--one-folder N,M,...] [--only large,small,one]
//   build/bench/seven_zip_bench [--rounds N] --archive PATH.7z
//
// With --archive, only that archive (a host path) is unpacked, side by side.
//
// PLATFORM_NO_INOTIFY=1 in the environment refuses inotify to the kit's
// name lookups (as when the user's inotify instances are used up).
//
// Needs `7z` (Debian's p7zip-full). Prints one table row per archive.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/bit7z.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

double Seconds(const std::chrono::steady_clock::duration& d) { return std::chrono::duration<double>(d).count(); }

// Text-like bytes with some noise: compresses about 3:1 like logs and
// resources do.
void FillFile(const fs::path& p, std::size_t size, unsigned seed) {
  static const char* words[] = {"install", "component", "Veltris", "engine", "resource", "0x1F", "window",
                                "download", "\n", "  ", "error=0", "path", "C:\\Program Files", "{}", "7z"};
  std::mt19937 gen(seed);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    if (gen() % 8 == 0) {
      for (int k = 0; k < 6; ++k) s.push_back(static_cast<char>(gen()));
    } else {
      s += words[gen() % (sizeof(words) / sizeof(words[0]))];
      s.push_back(' ');
    }
  }
  s.resize(size);
  std::ofstream(p, std::ios::binary) << s;
}

int Run(const std::string& cmd) {
  int r = std::system(cmd.c_str());
  if (r != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return r;
}

extern "C" char** environ;

struct Timed {
  double wall = -1;  // seconds from the start to the exit; negative when it failed
  double cpu = 0;    // seconds of processor time, user and system, its threads and children
};

// Starts `args` (the program looked up in PATH) with its output to
// /dev/null, waits for it, and gives its wall and processor time.
Timed TimedProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    std::fprintf(stderr, "could not start %s\n", args[0].c_str());
    return {};
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", args[0].c_str());
    return {};
  }
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {Seconds(std::chrono::steady_clock::now() - t0), secs(usage.ru_utime) + secs(usage.ru_stime)};
}

// The kit's side of one round, in a process of its own: unpacks the
// archive at Windows path `archive` into `out` on the machine at `root`.
int UnpackOnce(const char* root, const char* archive, const char* out) {
  platform::SetMachineRoot(root);
  platform::ReloadMachineConfig();
  bit7z::Bit7zLibrary library(L"C:\\bench\\7za.dll");
  bit7z::BitExtractor(library, bit7z::BitFormat::SevenZip)
      .extract(platform::Utf8ToWide(archive), platform::Utf8ToWide(out));
  return 0;
}

void DropFolder(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

struct Figures {
  std::vector<double> kit, seven, test;       // wall times: the kit, `7z x`, `7z t`
  std::vector<double> kit_cpu, seven_cpu;     // processor times
};

std::vector<int> Numbers(const std::string& list) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    int n = std::atoi(list.substr(at, end - at).c_str());
    if (n > 0) out.push_back(n);
    at = end + 1;
  }
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--unpack") return UnpackOnce(argv[2], argv[3], argv[4]);
  int rounds = 5;
  int large_mib = 256;
  int small_files = 20000;
  int per_folder = 200;
  std::string one_folder = "5000,20000";
  std::string only = "large,small,one";
  std::string given;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--archive") given = argv[i + 1];
    if (a == "--large-mib") large_mib = std::atoi(argv[i + 1]);
    if (a == "--small-files") small_files = std::atoi(argv[i + 1]);
    if (a == "--per-folder") per_folder = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--one-folder") one_folder = argv[i + 1];
    if (a == "--only") only = argv[i + 1];
  }
  if (std::system("command -v 7z >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "7z is not installed (apt-get install p7zip-full)\n");
    return 1;
  }
  if (const char* refused = std::getenv("PLATFORM_NO_INOTIFY"); refused != nullptr && std::string(refused) == "1") {
    std::printf("inotify refused to the kit's name lookups (PLATFORM_NO_INOTIFY=1)\n");
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/seven_zip_bench-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return 1;
  fs::path root = buf.data();
  const fs::path self = fs::read_symlink("/proc/self/exe");
  platform::SetMachineRoot(root);
  std::ofstream(root / "machine.json") << "{\"loopback_only\": true}\n";
  platform::ReloadMachineConfig();
  fs::path drive = root / "drive_c";
  fs::create_directories(drive / "bench");
  fs::copy_file(fs::path(SEVEN_ZIP_ENGINE_PATH), drive / "bench" / "7za.dll");

  bit7z::Bit7zLibrary library(L"C:\\bench\\7za.dll");
  struct Archive {
    std::string label;
    std::wstring windows;
    fs::path host;
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
  };
  std::vector<Archive> archives;
  if (!given.empty()) {
    Archive a{fs::path(given).filename().string(), L"C:\\bench\\given.7z", drive / "bench" / "given.7z", 0, 0};
    fs::copy_file(given, a.host);
    archives.push_back(a);
  }

  // The inputs.
  const auto wanted = [&](const char* set) { return given.empty() && only.find(set) != std::string::npos; };
  struct Input {
    std::string label;
    fs::path src;
    int files;
    bool by7z;
  };
  std::vector<Input> inputs;
  if (wanted("large")) {
    fs::path large = root / "src_large";
    fs::create_directories(large);
    FillFile(large / "image.bin", static_cast<std::size_t>(large_mib) << 20, 1);
    inputs.push_back({"large", large, 1, true});
  }
  // Small files of 0.5 to 16.5 KiB, `per` to a folder.
  const auto small_set = [&](const std::string& name, int files, int per) {
    fs::path src = root / ("src_" + name);
    std::mt19937 gen(2);
    for (int i = 0; i < files; ++i) {
      fs::path dir = src / ("d" + std::to_string(i / per));
      if (i % per == 0) fs::create_directories(dir);
      FillFile(dir / ("f" + std::to_string(i) + ".txt"), 512 + gen() % (16 * 1024), 100 + i);
    }
    return src;
  };
  if (wanted("small")) inputs.push_back({"small", small_set("small", small_files, per_folder), small_files, true});
  if (wanted("one")) {
    for (int n : Numbers(one_folder)) {
      const std::string name = "one" + std::to_string(n);
      inputs.push_back({name, small_set(name, n, n), n, false});
    }
  }

  for (const auto& [label, src, files, with_7z] : inputs) {
    if (with_7z) {
      Archive by7z{label + ", by 7z a", L"C:\\bench\\" + platform::Utf8ToWide(label) + L"_7z.7z", {}, 0,
                   static_cast<std::uint64_t>(files)};
      by7z.host = drive / "bench" / (label + "_7z.7z");
      if (Run("cd '" + src.string() + "' && 7z a -y '" + by7z.host.string() + "' . >/dev/null") != 0) return 1;
      archives.push_back(by7z);
    }
    // The kit's own archive of the same folder, written from the machine.
    fs::path staged = drive / "bench" / ("src_" + label);
    fs::rename(src, staged);
    Archive bykit{label + ", by the kit", L"C:\\bench\\" + platform::Utf8ToWide(label) + L"_kit.7z", {}, 0,
                  static_cast<std::uint64_t>(files)};
    bykit.host = drive / "bench" / (label + "_kit.7z");
    bit7z::BitCompressor(library, bit7z::BitFormat::SevenZip)
        .compress({L"C:\\bench\\src_" + platform::Utf8ToWide(label)}, bykit.windows);
    archives.push_back(bykit);
    DropFolder(staged);
  }
  for (auto& a : archives) a.bytes = fs::file_size(a.host);
  std::uint64_t large_bytes = static_cast<std::uint64_t>(large_mib) << 20;

  std::printf(
      "| archive | size | kit best / median | 7z x best / median | kit vs 7z x, median (best round) | kit per file, "
      "median | CPU kit / 7z x, median | 7z t, median | at 7z x's CPU |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& a : archives) {
    Figures f;
    for (int r = 0; r < rounds; ++r) {
      // The sides take turns at running first: the kit in rounds 1, 3, 5...
      for (int side = 0; side < 2; ++side) {
        const bool kit = (side == 0) == (r % 2 == 0);
        fs::path out = drive / (kit ? "outk" : "out7");
        DropFolder(out);
        Run("sync");
        // Both sides start a process of their own: the kit's loads its engine
        // and machine as `7z x` loads its codecs.
        const Timed took = kit ? TimedProcess({self.string(), "--unpack", root.string(),
                                               platform::WideToUtf8(a.windows), "C:\\outk"})
                               : TimedProcess({"7z", "x", "-y", "-o" + out.string(), a.host.string()});
        if (took.wall < 0) return 1;
        (kit ? f.kit : f.seven).push_back(took.wall);
        (kit ? f.kit_cpu : f.seven_cpu).push_back(took.cpu);
        DropFolder(out);
      }
      // 7-Zip decoding the archive alone, for reference.
      const Timed tested = TimedProcess({"7z", "t", a.host.string()});
      if (tested.wall < 0) return 1;
      f.test.push_back(tested.wall);
    }
    const double km = Median(f.kit), sm = Median(f.seven);
    const double kb = *std::min_element(f.kit.begin(), f.kit.end());
    const double sb = *std::min_element(f.seven.begin(), f.seven.end());
    const double kc = Median(f.kit_cpu), sc = Median(f.seven_cpu);
    // The cores this process may run on bound how much processor time an
    // unpack can spend per second.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? std::max(1, CPU_COUNT(&allowed)) : 1;
    char per_file[32] = "";
    if (a.files > 1) std::snprintf(per_file, sizeof(per_file), "%.1f us", km / static_cast<double>(a.files) * 1e6);
    std::printf("| %s | %.1f MiB | %.3f / %.3f s | %.3f / %.3f s | %.2fx (%.2fx) | %s | %.2f / %.2f s | %.3f s "
                "| %.2fx |\n",
                a.label.c_str(), static_cast<double>(a.bytes) / (1 << 20), kb, km, sb, sm, sm / km, sb / kb, per_file,
                kc, sc, Median(f.test), sm / (sc / cores));
    std::fflush(stdout);
  }
  std::printf("(%d rounds; each side a process of its own; the kit ran first in rounds 1, 3, 5..., 7z x in rounds 2, "
              "4...)\n",
              rounds);
  if (given.empty()) {
    std::printf("(large: one file of %llu MiB; small: %d files of 0.5 to 16.5 KiB in %d folders; oneN: N such files "
                "in one folder)\n",
                static_cast<unsigned long long>(large_bytes >> 20), small_files,
                (small_files + per_folder - 1) / per_folder);
  }
  DropFolder(root);
  return 0;
}
