// Unpacking with the 7z kit against 7-Zip's own `7z x`, side by side on the
// same archives: one large file, and many small files. Each archive is made
// once by 7-Zip (`7z a`, its defaults) and once by the kit; each unpack runs
// into a fresh folder of a machine on the host's disk, alternately by the kit
// and by `7z x`, and the best and median times of the rounds are printed.
//
//   build/bench/seven_zip_bench [--rounds N] [--large-mib N] [--small-files N]
//   build/bench/seven_zip_bench [--rounds N] --archive PATH.7z
//
// With --archive, only that archive (a host path) is unpacked, side by side.
//
// Needs `7z` (Debian's p7zip-full). Prints one table row per archive.
#include <stdlib.h>
#include <sys/stat.h>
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

void DropFolder(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

struct Figures {
  std::vector<double> kit, seven;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int large_mib = 256;
  int small_files = 20000;
  std::string given;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--archive") given = argv[i + 1];
    if (a == "--large-mib") large_mib = std::atoi(argv[i + 1]);
    if (a == "--small-files") small_files = std::atoi(argv[i + 1]);
  }
  if (std::system("command -v 7z >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "7z is not installed (apt-get install p7zip-full)\n");
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/seven_zip_bench-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return 1;
  fs::path root = buf.data();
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
  };
  std::vector<Archive> archives;
  if (!given.empty()) {
    Archive a{fs::path(given).filename().string(), L"C:\\bench\\given.7z", drive / "bench" / "given.7z", 0};
    fs::copy_file(given, a.host);
    archives.push_back(a);
  }

  // The inputs.
  fs::path large = root / "src_large";
  fs::create_directories(large);
  if (given.empty()) FillFile(large / "image.bin", static_cast<std::size_t>(large_mib) << 20, 1);
  fs::path small = root / "src_small";
  std::mt19937 gen(2);
  for (int i = 0; given.empty() && i < small_files; ++i) {
    fs::path dir = small / ("d" + std::to_string(i / 200));
    if (i % 200 == 0) fs::create_directories(dir);
    FillFile(dir / ("f" + std::to_string(i) + ".txt"), 512 + gen() % (16 * 1024), 100 + i);
  }

  for (auto& [label, src] : std::vector<std::pair<std::string, fs::path>>{{"large", large}, {"small", small}}) {
    if (!given.empty()) break;
    Archive by7z{label + ", by 7z a", L"C:\\bench\\" + platform::Utf8ToWide(label) + L"_7z.7z", {}, 0};
    by7z.host = drive / "bench" / (label + "_7z.7z");
    if (Run("cd '" + src.string() + "' && 7z a -y '" + by7z.host.string() + "' . >/dev/null") != 0) return 1;
    archives.push_back(by7z);
    // The kit's own archive of the same folder, written from the machine.
    fs::path staged = drive / "bench" / ("src_" + label);
    fs::rename(src, staged);
    Archive bykit{label + ", by the kit", L"C:\\bench\\" + platform::Utf8ToWide(label) + L"_kit.7z", {}, 0};
    bykit.host = drive / "bench" / (label + "_kit.7z");
    bit7z::BitCompressor(library, bit7z::BitFormat::SevenZip)
        .compress({L"C:\\bench\\src_" + platform::Utf8ToWide(label)}, bykit.windows);
    archives.push_back(bykit);
  }
  for (auto& a : archives) a.bytes = fs::file_size(a.host);
  std::uint64_t large_bytes = static_cast<std::uint64_t>(large_mib) << 20;

  std::printf("| archive | size | kit best / median | 7z x best / median | kit speed vs 7z x (median) |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& a : archives) {
    Figures f;
    for (int r = 0; r < rounds; ++r) {
      fs::path out7 = drive / "out7";
      DropFolder(out7);
      Run("sync");
      auto t0 = std::chrono::steady_clock::now();
      if (Run("7z x -y -o'" + out7.string() + "' '" + a.host.string() + "' >/dev/null") != 0) return 1;
      f.seven.push_back(Seconds(std::chrono::steady_clock::now() - t0));
      DropFolder(out7);

      fs::path outk = drive / "outk";
      DropFolder(outk);
      Run("sync");
      t0 = std::chrono::steady_clock::now();
      bit7z::BitExtractor(library, bit7z::BitFormat::SevenZip).extract(a.windows, L"C:\\outk");
      f.kit.push_back(Seconds(std::chrono::steady_clock::now() - t0));
      DropFolder(outk);
    }
    double km = Median(f.kit), sm = Median(f.seven);
    std::printf("| %s | %.1f MiB | %.3f / %.3f s | %.3f / %.3f s | %.2fx |\n", a.label.c_str(),
                static_cast<double>(a.bytes) / (1 << 20), *std::min_element(f.kit.begin(), f.kit.end()), km,
                *std::min_element(f.seven.begin(), f.seven.end()), sm, sm / km);
    std::fflush(stdout);
  }
  if (given.empty()) {
    std::printf("(large: one file of %llu MiB; small: %d files of 0.5 to 16.5 KiB in %d folders)\n",
                static_cast<unsigned long long>(large_bytes >> 20), small_files, (small_files + 199) / 200);
  }
  DropFolder(root);
  return 0;
}
