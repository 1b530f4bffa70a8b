// rill_fetch URL TARGET [--threads N] [--hash-type T --expected-hash H]
//            [--slice-count N | --slice-size BYTES]
//            [--min-speed BYTES [--min-speed-time S]] [--md5] [--verbose]
//
// Downloads one file with the segmented downloader onto the machine that
// VELTRIS_MACHINE names (TARGET is a Windows path such as C:\blob.bin).
// Without a slice option the file is cut as the installer cuts it
// (automatic slices). --min-speed aborts a slice transfer that stays below
// BYTES per second for S seconds (default 30); the slice is then retried
// like any failed one. Twice a second a progress line goes to stderr (bytes
// done, speed, slice transfers running, bytes left); the result's name goes
// to stdout and the exit code is the result code. --md5 makes the file's MD5
// while it downloads, as the installer does, and prints it after the result
// ("md5 <32 hex digits>").
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "downloader/rill.h"

namespace {

constexpr long long kDefaultMinSpeedTime = 30;

int Usage() {
  std::fprintf(stderr,
               "usage: rill_fetch URL TARGET [--threads N] [--hash-type md5|crc32|sha1|sha256 --expected-hash H]\n"
               "                  [--slice-count N | --slice-size BYTES]\n"
               "                  [--min-speed BYTES [--min-speed-time S]] [--md5] [--verbose]\n");
  return 2;
}

bool ParseInt(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0';
}

bool ParseHashType(const std::string& t, std::int32_t& out) {
  if (t == "md5" || t == "0") {
    out = rill::kHashMd5;
  } else if (t == "crc32" || t == "1") {
    out = rill::kHashCrc32;
  } else if (t == "sha1" || t == "2") {
    out = rill::kHashSha1;
  } else if (t == "sha256" || t == "3") {
    out = rill::kHashSha256;
  } else {
    return false;
  }
  return true;
}

// "12.3 MiB" for people; bytes below a KiB stay bytes.
std::string Amount(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024.0 && u < 4) {
    bytes /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof(text), u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return text;
}

void PrintProgress(std::int64_t total, std::int64_t done, std::int64_t speed, std::int32_t running) {
  std::string speed_text = speed < 0 ? "-" : Amount(static_cast<double>(speed)) + "/s";
  if (total > 0) {
    std::fprintf(stderr, "progress: %lld/%lld (%.1f%%), speed %s, slices running %d, %s left\n",
                 static_cast<long long>(done), static_cast<long long>(total),
                 100.0 * static_cast<double>(done) / static_cast<double>(total), speed_text.c_str(), running,
                 Amount(static_cast<double>(total - done)).c_str());
  } else {
    std::fprintf(stderr, "progress: %lld/unknown, speed %s, slices running %d\n", static_cast<long long>(done),
                 speed_text.c_str(), running);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string url = argv[1];
  std::string target = argv[2];
  rill::Rill downloader;
  rill::Options& options = downloader.options();
  long long min_speed_time = -1;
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
    } else if (arg == "--min-speed" && value(n) && n > 0 && n <= INT32_MAX) {
      options.min_speed = static_cast<std::int32_t>(n);
    } else if (arg == "--min-speed-time" && value(n) && n > 0 && n <= INT32_MAX) {
      min_speed_time = n;
    } else if (arg == "--hash-type" && i + 1 < argc) {
      if (!ParseHashType(argv[++i], options.hash_type)) return Usage();
    } else if (arg == "--expected-hash" && i + 1 < argc) {
      options.expected_hash = argv[++i];
    } else if (arg == "--md5") {
      options.md5_while_writing = true;
    } else if (arg == "--verbose") {
      options.verbose_callback = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
    } else {
      return Usage();
    }
  }
  if (min_speed_time > 0 && options.min_speed < 0) return Usage();
  // libcurl checks the low speed only with a time: give --min-speed one.
  if (options.min_speed > 0) {
    options.min_speed_duration = static_cast<std::int32_t>(min_speed_time > 0 ? min_speed_time : kDefaultMinSpeedTime);
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<std::int64_t> speed{-1};
  auto future = downloader.start(
      url, target, nullptr,
      [&](std::int64_t total, std::int64_t done) {
        PrintProgress(total, done, speed.load(), downloader.runningTransfers());
      },
      [&](std::int64_t bytes_per_second) { speed = bytes_per_second; });
  rill::Result result = future.get();
  std::printf("%s\n", rill::GetResultString(result));
  if (options.md5_while_writing && result == rill::Result::SUCCESSED) std::printf("md5 %s\n", downloader.fileMd5().c_str());
  std::fflush(stdout);
  curl_global_cleanup();
  return static_cast<int>(result);
}
