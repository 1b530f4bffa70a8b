// Cost of the registry calls on a fresh machine: a read the way the common
// services do it (open, size query, data query, close) and a write (create,
// set, close), each one SQLite transaction per call.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/machine.h"
#include "platform/registry.h"

namespace {

// Points the platform layer at a new temporary folder for the benchmark's lifetime and removes it,
// ignoring errors, when the object leaves scope, so each benchmark runs on its own machine folder.
class Machine {
 public:
  Machine() {
    std::string templ = (std::filesystem::temp_directory_path() / "vreg-bench-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    platform::SetMachineRoot(root_);
  }
  ~Machine() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

// One create, set and close per call, which is the unit the write loop times; the REG_SZ data goes
// in as the bytes RegSzBytes produced, with their byte count.
void Write(const wchar_t* name, const std::string& data) {
  HKEY key = nullptr;
  platform::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Bench\\Product", 0, nullptr, 0, KEY_READ | KEY_WRITE,
                            nullptr, &key, nullptr);
  platform::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()));
  platform::RegCloseKey(key);
}

void BM_RegistryWrite(benchmark::State& state) {
  Machine machine;
  std::string data = platform::RegSzBytes(L"C:\\Program Files\\Bench\\Product");
  for (auto _ : state) Write(L"InstallPath", data);
}
BENCHMARK(BM_RegistryWrite);

void BM_RegistryRead(benchmark::State& state) {
  Machine machine;
  // The value is written once before timing starts, so the loop measures reads alone.
  Write(L"InstallPath", platform::RegSzBytes(L"C:\\Program Files\\Bench\\Product"));
  for (auto _ : state) {
    HKEY key = nullptr;
    platform::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Bench\\Product", 0, KEY_READ | KEY_WOW64_64KEY, &key);
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and only fills size; the second reads that many bytes into
    // a buffer of that size.
    platform::RegQueryValueExW(key, L"InstallPath", nullptr, &type, nullptr, &size);
    std::string buffer(size, '\0');
    platform::RegQueryValueExW(key, L"InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    platform::RegCloseKey(key);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_RegistryRead);

}  // namespace

BENCHMARK_MAIN();
