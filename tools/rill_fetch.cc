// rill_fetch URL TARGET [--threads N] [--hash-type T --expected-hash H]
//            [--slice-count N | --slice-size BYTES] [--verbose]
//
// Downloads one file with the segmented downloader onto the machine that
// VELTRIS_MACHINE names (TARGET is a Windows path such as C:\blob.bin).
// Progress and speed go to stderr; the result's name goes to stdout and the
// exit code is the result code.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "downloader/rill.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: rill_fetch URL TARGET [--threads N] [--hash-type md5|crc32|sha1|sha256 --expected-hash H]\n"
               "                  [--slice-count N | --slice-size BYTES] [--verbose]\n");
  return 2;
}

bool ParseInt(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string url = argv[1];
  std::string target = argv[2];
  rill::Rill downloader;
  rill::Options& options = downloader.options();
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](long long& out) { return i + 1 < argc && ParseInt(argv[++i], out); };
    long long n = 0;
    if (arg == "--threads" && value(n) && n >= 0 && n <= 1000) {
      options.thread_count = static_cast<std::int32_t>(n);
    } else if (arg == "--slice-count" && value(n) && n > 0) {
      options.slice_policy = 2;
      options.slice_parameter = n;
    } else if (arg == "--slice-size" && value(n) && n > 0) {
      options.slice_policy = 1;
      options.slice_parameter = n;
    } else if (arg == "--hash-type" && i + 1 < argc) {
      std::string t = argv[++i];
      if (t == "md5" || t == "0") {
        options.hash_type = rill::kHashMd5;
      } else if (t == "crc32" || t == "1") {
        options.hash_type = rill::kHashCrc32;
      } else if (t == "sha1" || t == "2") {
        options.hash_type = rill::kHashSha1;
      } else if (t == "sha256" || t == "3") {
        options.hash_type = rill::kHashSha256;
      } else {
        return Usage();
      }
    } else if (arg == "--expected-hash" && i + 1 < argc) {
      options.expected_hash = argv[++i];
    } else if (arg == "--verbose") {
      options.verbose_callback = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
    } else {
      return Usage();
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto future = downloader.start(
      url, target, nullptr,
      [](std::int64_t total, std::int64_t done) {
        if (total > 0) {
          std::fprintf(stderr, "progress: %lld/%lld (%.1f%%)\n", static_cast<long long>(done),
                       static_cast<long long>(total), 100.0 * static_cast<double>(done) / static_cast<double>(total));
        } else {
          std::fprintf(stderr, "progress: %lld/unknown\n", static_cast<long long>(done));
        }
      },
      [](std::int64_t speed) { std::fprintf(stderr, "speed: %lld B/s\n", static_cast<long long>(speed)); });
  rill::Result result = future.get();
  std::printf("%s\n", rill::GetResultString(result));
  std::fflush(stdout);
  curl_global_cleanup();
  return static_cast<int>(result);
}
