// The store stand-in (tools/vstore) placed at the store's own path and
// started through the layer as the product would start it; it journals its
// start, the messages it gets and the queries it answers in
// store_journal.jsonl at the machine's root. Header-only: it asks the
// installer's store client, which the suites that include it link.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ipc/client_type.h"
#include "ipc/ipc_context.h"
#include "platform/process.h"
#include "src/store/store_client.h"
#include "tests/support/stand_in.h"
#include "tests/support/started_processes.h"
#include "tests/support/temp_machine.h"

namespace testsupport {

// Starts it; succeeds once the store runs and its IPC endpoint is up
// (waited for in real time, generously, for a loaded machine).
inline ::testing::AssertionResult StartStandInStore(const TempMachine& machine, StartedProcesses& started) {
  const std::wstring exe = StoreExecutablePath();
  PlaceBuiltFile(machine, exe, "tools/vstore");
  platform::STARTUPINFOW si;
  platform::PROCESS_INFORMATION pi;
  std::wstring line = L"\"" + exe + L"\"";
  if (!platform::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return ::testing::AssertionFailure() << "the store stand-in did not start";
  }
  started.Add(pi);
  for (int i = 0; i < 3000; ++i) {
    if (IsStoreRunning() && ipc::IsClientAlive(ipc::ClientType::kAppStore, true)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionFailure() << "the store stand-in did not come up";
}

}  // namespace testsupport
