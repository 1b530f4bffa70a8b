/*
 * Drives the platform's service-control calls against a temporary machine whose description lists
 * three services: Probe, which runs, Sticky, whose stop fails, and Idle, which is stopped. The
 * test walks through opening the manager and services, querying, stopping and deleting, checking
 * the error code each refused call leaves. It then marks the process as not elevated to check that
 * only a connect-level manager can be opened.
 */
#include <gtest/gtest.h>

#include "platform/services.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

TEST(ServicesTest, StopDeleteAndTheirFailures) {
  testsupport::MachineSetup desc;
  desc.extra["services"] = {{{"name", "Probe"}},
                            {{"name", "Sticky"}, {"stop_fails", true}},
                            {{"name", "Idle"}, {"state", "stopped"}}};
  testsupport::TempMachine machine(desc);
  SC_HANDLE manager = platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(platform::OpenServiceW(manager, L"Missing", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  // The lowercase name finds Probe, so service names match in any case.
  SC_HANDLE probe = platform::OpenServiceW(manager, L"probe", SERVICE_ALL_ACCESS);
  ASSERT_NE(probe, nullptr);
  SERVICE_STATUS status;
  ASSERT_TRUE(platform::QueryServiceStatus(probe, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(platform::ControlService(probe, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // A second stop of a stopped service fails with ERROR_SERVICE_NOT_ACTIVE.
  EXPECT_FALSE(platform::ControlService(probe, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(platform::GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_TRUE(platform::DeleteService(probe));
  // Deleting again while the handle is still open gives ERROR_SERVICE_MARKED_FOR_DELETE.
  EXPECT_FALSE(platform::DeleteService(probe));
  EXPECT_EQ(platform::GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(platform::CloseServiceHandle(probe));
  // Once the handle is closed, the deleted service can no longer be opened.
  EXPECT_EQ(platform::OpenServiceW(manager, L"Probe", SERVICE_ALL_ACCESS), nullptr);

  SC_HANDLE sticky = platform::OpenServiceW(manager, L"Sticky", SERVICE_ALL_ACCESS);
  ASSERT_NE(sticky, nullptr);
  EXPECT_FALSE(platform::ControlService(sticky, SERVICE_CONTROL_STOP, &status));
  // The failed stop times out and leaves the service reported as running.
  EXPECT_EQ(platform::GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // A control value the emulation does not accept gives ERROR_INVALID_SERVICE_CONTROL.
  EXPECT_FALSE(platform::ControlService(sticky, 0x77, &status));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  platform::CloseServiceHandle(sticky);
  platform::CloseServiceHandle(manager);

  // A process that is not elevated may only connect.
  machine.Update([](nlohmann::json& j) { j["elevated"] = false; });
  EXPECT_EQ(platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  SC_HANDLE connect = platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(connect, nullptr);
  // A connect-only manager still opens a service for status queries.
  SC_HANDLE idle = platform::OpenServiceW(connect, L"Idle", SERVICE_QUERY_STATUS);
  ASSERT_NE(idle, nullptr);
  ASSERT_TRUE(platform::QueryServiceStatus(idle, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  platform::CloseServiceHandle(idle);
  platform::CloseServiceHandle(connect);
}

}  // namespace
