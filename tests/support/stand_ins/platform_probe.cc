// A program built on the platform layer that tests start on a machine to see
// what a child of the layer sees, and how it ends.
//
//   platform_probe whoami OUT          writes what the process knows of itself
//                                      to the Windows path OUT (JSON), its
//                                      file's version as it reads it by its
//                                      own path among it
//   (any arguments), with PLATFORM_PROBE_WHOAMI=OUT in its environment:
//                                      whoami OUT
//   platform_probe exit CODE           ends with a full 32-bit exit code
//   platform_probe print TEXT          prints TEXT to standard output
//   platform_probe spawn OUT LINE      starts LINE through the layer, writes
//                                      its process id to the Windows path
//                                      OUT and ends at once (leaving it to
//                                      run without its parent)
//   platform_probe crash KIND OUT VERDICT
//                                      installs a crash filter that writes the
//                                      exception record to OUT and returns
//                                      VERDICT (execute | search), then
//                                      crashes: segv, fpe, ill, abort, or jump
//                                      (a call to an unmapped address)
//   platform_probe archive-load        prints whether the archive library is
//                                      mapped, then packs and unpacks a zip in
//                                      memory through it, prints the entry,
//                                      the bytes, a set error's text, and
//                                      whether the library is mapped now
#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "platform/command_line.h"
#include "platform/crash.h"
#include "platform/file_version.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/token.h"

namespace {

std::string g_crash_out;
LONG g_verdict = platform::EXCEPTION_EXECUTE_HANDLER;

LONG Filter(platform::EXCEPTION_POINTERS* pointers) {
  void* frames[8];
  WORD n = platform::RtlCaptureStackBackTrace(0, 8, frames, nullptr);
  const auto* r = pointers->ExceptionRecord;
  nlohmann::json j{{"code", r->ExceptionCode},
                   {"address", reinterpret_cast<std::uintptr_t>(r->ExceptionAddress)},
                   {"parameters", r->NumberParameters},
                   {"data_address", r->ExceptionInformation[1]},
                   {"frames", n}};
  std::ofstream(g_crash_out) << j.dump();
  return g_verdict;
}

// Real faults, not caught earlier by a sanitizer's checks.
__attribute__((no_sanitize("undefined"))) int Crash(const std::string& kind) {
  if (kind == "segv") {
    volatile std::uintptr_t address = 0x10;  // an address nothing is mapped at
    *reinterpret_cast<volatile int*>(address) = 1;
  } else if (kind == "fpe") {
    volatile int zero = 0;
    volatile int x = 10 / zero;
    return x;
  } else if (kind == "ill") {
    __builtin_trap();
  } else if (kind == "abort") {
    std::abort();
  } else if (kind == "jump") {
    using Function = void (*)();
    volatile std::uintptr_t address = 0x10;
    reinterpret_cast<Function>(address)();
  }
  return 2;
}

// Writes what the process knows of itself to the Windows path `out_path`.
int WriteWhoami(const char* out_path) {
  HANDLE token = nullptr;
  platform::TOKEN_ELEVATION elevation;
  DWORD size = 0;
  bool token_ok = platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_QUERY, &token) &&
                  platform::GetTokenInformation(token, platform::TokenElevation, &elevation, sizeof(elevation),
                                                &size);
  if (token) platform::CloseHandle(token);
  wchar_t module[260];
  DWORD length = platform::GetModuleFileNameW(nullptr, module, 260);
  // The version block of its own file, read by the path it answers for.
  std::string version;
  const std::wstring own(module, length);
  if (DWORD block_size = platform::GetFileVersionInfoSizeW(own.c_str(), nullptr); block_size > 0) {
    std::vector<unsigned char> block(block_size);
    void* fixed = nullptr;
    UINT fixed_size = 0;
    if (platform::GetFileVersionInfoW(own.c_str(), 0, block_size, block.data()) &&
        platform::VerQueryValueW(block.data(), L"\\", &fixed, &fixed_size) && fixed_size >= sizeof(VS_FIXEDFILEINFO)) {
      const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
      version = platform::FileVersion{static_cast<WORD>(info->dwFileVersionMS >> 16),
                                      static_cast<WORD>(info->dwFileVersionMS & 0xFFFF),
                                      static_cast<WORD>(info->dwFileVersionLS >> 16),
                                      static_cast<WORD>(info->dwFileVersionLS & 0xFFFF)}
                    .ToString();
    }
  }
  nlohmann::json args = nlohmann::json::array();
  for (const auto& a : platform::SplitCommandLine(platform::GetCommandLineW())) {
    args.push_back(platform::WideToUtf8(a));
  }
  nlohmann::json j{{"command_line", platform::WideToUtf8(platform::GetCommandLineW())},
                   {"module", platform::WideToUtf8(std::wstring(module, length))},
                   {"elevated", platform::IsProcessElevated()},
                   {"token_elevated", token_ok && elevation.TokenIsElevated != 0},
                   {"cwd", platform::WideToUtf8(platform::GetCurrentDirectoryW())},
                   {"argv", args},
                   {"process_id", platform::GetCurrentProcessId()},
                   {"version", version}};
  auto out = platform::HostPath(std::string_view(out_path));
  if (!out) return 3;
  // Whole or not at all, for a reader that waits for it.
  std::filesystem::path part = *out;
  part += ".part";
  std::ofstream(part) << j.dump();
  std::error_code ec;
  std::filesystem::rename(part, *out, ec);
  return ec ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Started as another program (a newer installer), whatever its arguments.
  if (const char* out = std::getenv("PLATFORM_PROBE_WHOAMI"); out != nullptr && *out != '\0') {
    return WriteWhoami(out);
  }
  if (argc < 2) return 2;
  std::string command = argv[1];
  if (command == "whoami" && argc >= 3) return WriteWhoami(argv[2]);
  if (command == "exit" && argc >= 3) platform::ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 0)));
  if (command == "print" && argc >= 3) {
    std::fputs(argv[2], stdout);
    return 0;
  }
  if (command == "spawn" && argc >= 4) {
    std::wstring line = platform::Utf8ToWide(argv[3]);
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    if (!platform::CreateProcessW(nullptr, line.c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return 4;
    }
    auto out = platform::HostPath(std::string_view(argv[2]));
    if (!out) return 3;
    std::ofstream(*out) << pi.dwProcessId;
    platform::ExitProcess(0);
  }
  // "fetch-ahead URL [exit]": readies the network, starts the trust store
  // ahead, and fetches URL at once (its store may still be in the making),
  // printing the libcurl code and the body; with "exit" it returns without
  // fetching, while the store is in the making.
  if (command == "fetch-ahead" && argc >= 3) {
    platform::InitNetworkLibraries();
    platform::PrepareTlsAhead();
    if (argc >= 4 && std::string(argv[3]) == "exit") return 0;
    std::string body;
    CURL* easy = curl_easy_init();
    CURLcode code = platform::PrepareCurl(easy, argv[2]);
    if (code == CURLE_OK) {
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
      code = curl_easy_perform(easy);
    }
    curl_easy_cleanup(easy);
    std::printf("%d %s", static_cast<int>(code), body.c_str());
    return 0;
  }
  if (command == "archive-load") {
    auto mapped = [] {
      std::ifstream maps("/proc/self/maps");
      std::string line;
      while (std::getline(maps, line)) {
        if (line.find("/libarchive.so") != std::string::npos) return 1;
      }
      return 0;
    };
    std::printf("before=%d ", mapped());
    char zip[4096];
    size_t used = 0;
    struct archive* w = archive_write_new();
    archive_write_set_format_zip(w);
    archive_write_open_memory(w, zip, sizeof(zip), &used);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, "dir/a.txt");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, 5);
    archive_write_header(w, e);
    archive_write_data(w, "hello", 5);
    archive_entry_free(e);
    archive_write_close(w);
    archive_write_free(w);
    struct archive* r = archive_read_new();
    archive_read_support_format_zip(r);
    std::string text = "unread";
    if (archive_read_open_memory(r, zip, used) == ARCHIVE_OK && archive_read_next_header(r, &e) == ARCHIVE_OK) {
      char data[16] = {};
      la_ssize_t n = archive_read_data(r, data, sizeof(data));
      text = std::string(archive_entry_pathname_utf8(e)) + ":" + std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
    }
    archive_set_error(r, 22, "error %d of %s", 7, "seven");
    std::printf("%s %s after=%d", text.c_str(), archive_error_string(r), mapped());
    archive_read_free(r);
    return 0;
  }
  if (command == "crash" && argc >= 5) {
    auto out = platform::HostPath(std::string_view(argv[3]));
    if (!out) return 3;
    g_crash_out = out->string();
    g_verdict = std::string(argv[4]) == "search" ? platform::EXCEPTION_CONTINUE_SEARCH
                                                 : platform::EXCEPTION_EXECUTE_HANDLER;
    platform::SetUnhandledExceptionFilter(Filter);
    return Crash(argv[2]);
  }
  return 2;
}
