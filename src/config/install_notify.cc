/*
 * Routes IPC messages to whichever IInstallNotify is attached. The handlers are registered once
 * per process through call_once, and each reads one static observer slot under a shared lock.
 * InitIpc and DetachIpc change the slot's pointer under the exclusive lock, so a detach waits for
 * handlers that are still running. Each handler converts the packet's JSON into its message
 * struct; if that fails it logs and returns false, otherwise it calls the observer's virtual
 * method. An environment-check result of 1 also records a machine-clock time, which
 * LastEnvironmentCheckTime reads.
 */
#include "src/config/install_notify.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/logger.h"
#include "ipc/ipc_context.h"
#include "platform/clock.h"
#include "src/config/global_config.h"

namespace {

using json = nlohmann::json;

// Holds nanoseconds from MachineSteadyNanoseconds; 0 means no result has arrived yet.
std::atomic<std::int64_t> g_last_environment_check_time{0};

// The observer the registered handlers reach. A handler holds the lock
// shared while it runs the observer; detaching takes it exclusively.
struct ObserverSlot {
  std::shared_mutex mutex;
  IInstallNotify* current = nullptr;
};

ObserverSlot& Slot() {
  static ObserverSlot slot;
  return slot;
}

template <typename Body>
bool WithObserver(Body body) {
  ObserverSlot& slot = Slot();
  std::shared_lock<std::shared_mutex> lock(slot.mutex);
  // With no observer attached, the handler returns false and the message is dropped.
  if (slot.current == nullptr) return false;
  return body(*slot.current);
}

std::once_flag g_register_once;

void RegisterHandlers() {
  ipc::IpcContext& context = ipc::IpcContext::Get();
  ipc::IpcMsgHandler& handlers = context.msg_handler();
  handlers.Register(ipc::MsgId::kAppInstallState, [](std::shared_ptr<ipc::IpcPacket> packet) {
    return WithObserver([&](IInstallNotify& n) { return IInstallNotify::HandleAppInstallState(n, packet->data); });
  });
  handlers.Register(ipc::MsgId::kInstallCtrl, [](std::shared_ptr<ipc::IpcPacket> packet) {
    return WithObserver([&](IInstallNotify& n) { return IInstallNotify::HandleInstallCtrl(n, packet->data); });
  });
  // Read only once, at the process's first InitIpc, because registration runs under call_once; a
  // later change of install_action neither adds nor removes the responder.
  if (g_config->install_action == 1) {
    context.query_responder().Register(ipc::QueryId::kStopDownload, [](const json& data) {
      json reply;
      // With no observer attached, reply stays a null JSON value.
      WithObserver([&](IInstallNotify& n) {
        reply = IInstallNotify::AnswerStopDownload(n, data);
        return true;
      });
      return reply;
    });
  }
  handlers.Register(ipc::MsgId::kInstallerParams, [](std::shared_ptr<ipc::IpcPacket> packet) {
    return WithObserver([&](IInstallNotify& n) { return IInstallNotify::HandleInstallerParams(n, packet->data); });
  });
  handlers.Register(ipc::MsgId::kCheckEnvironmentResult, [](std::shared_ptr<ipc::IpcPacket> packet) {
    return WithObserver(
        [&](IInstallNotify& n) { return IInstallNotify::HandleCheckEnvironmentResult(n, packet->data); });
  });
}

}  // namespace

// When this base destructor runs, the derived object is already destroyed, so front ends also
// detach earlier. This second call then finds another observer or none and changes nothing.
IInstallNotify::~IInstallNotify() { DetachIpc(); }

void IInstallNotify::OnInstallerParams(const InstallerParams& /*params*/) {}

HWND IInstallNotify::GetWindowHandle() { return nullptr; }

void IInstallNotify::Reserved() {}

void IInstallNotify::InitIpc() {
  std::call_once(g_register_once, RegisterHandlers);
  ObserverSlot& slot = Slot();
  // The exclusive lock waits for running handlers. The new observer replaces whatever was
  // attached, so the most recent InitIpc wins.
  std::unique_lock<std::shared_mutex> lock(slot.mutex);
  slot.current = this;
}

void IInstallNotify::DetachIpc() {
  ObserverSlot& slot = Slot();
  std::unique_lock<std::shared_mutex> lock(slot.mutex);
  // Detaching an observer that is no longer current leaves the newer one attached.
  if (slot.current == this) slot.current = nullptr;
}

bool IInstallNotify::HandleAppInstallState(IInstallNotify& notify, const json& data) {
  InstallerAppInstallState state;
  try {
    state = InstallerAppInstallStateFromJson(data);
  } catch (const std::exception& e) {
    LOG("Json parse error, please check InstallerAppInstallState, {}", e.what());
    return false;
  }
  notify.NotifyAppInstallCtrl(state);
  return true;
}

bool IInstallNotify::HandleInstallCtrl(IInstallNotify& notify, const json& data) {
  InstallCtrl ctrl;
  try {
    ctrl = InstallCtrlFromJson(data);
  } catch (const std::exception& e) {
    LOG("Json parse error, please check InstallCtrl, {}", e.what());
    return false;
  }
  notify.OnUserInstallCtrl(ctrl);
  return true;
}

bool IInstallNotify::HandleInstallerParams(IInstallNotify& notify, const json& data) {
  // The replace handler writes invalid UTF-8 as U+FFFD for the log instead of throwing.
  LOG("InstallParamsChange: {}", data.dump(-1, ' ', false, json::error_handler_t::replace));
  InstallerParams params;
  try {
    params = InstallerParamsFromJson(data);
  } catch (const std::exception& e) {
    LOG("Json parse error, please check InstallerParams, {}", e.what());
    return false;
  }
  notify.OnInstallerParams(params);
  return true;
}

bool IInstallNotify::HandleCheckEnvironmentResult(IInstallNotify& notify, const json& data) {
  LOG("check envrionment: {}", data.dump(-1, ' ', false, json::error_handler_t::replace));
  CheckEnvironmentResultMessage message;
  try {
    message = CheckEnvironmentResultMessageFromJson(data);
  } catch (const std::exception& e) {
    LOG("Json parse error, please check CheckEnvironmentResultMessage, {}", e.what());
    return false;
  }
  InstallNotifyInfo info;
  switch (message.result) {
    // Result 1 only records the time and notifies nothing. Results 2, 3 and 4 become notices, and
    // any other result is accepted silently.
    case 1:
      g_last_environment_check_time.store(MachineSteadyNanoseconds());
      return true;
    case 2:
      info.code = kEventEnvCheckCancelled;
      break;
    case 3:
      info.code = kEventEnvCheckSucceeded;
      break;
    case 4:
      info.code = kEventEnvCheckFailed;
      // Only a failed check carries the message text.
      info.message = message.msg;
      break;
    default:
      return true;
  }
  notify.NotifyInstallCtrl(info);
  return true;
}

json IInstallNotify::AnswerStopDownload(IInstallNotify& notify, const json& data) {
  const QueryStopDownload query = QueryStopDownloadFromJson(data);
  // A config without channel_id is compared as 2000, the struct's default.
  const std::uint64_t channel = g_config->install_config.channel_id.value_or(2000);
  // A query with no channel_id, or for another channel, is answered without stopping anything.
  if (query.channel_id && *query.channel_id == channel) {
    InstallCtrl stop;
    // 2 is the stop code in the OnUserInstallCtrl code set.
    stop.code = 2;
    stop.app_id = g_config->install_config.app_id.value_or("");
    stop.source = g_config->sdk_product;
    notify.OnUserInstallCtrl(stop);
  }
  // The reply is null whether or not a stop was issued.
  return nullptr;
}

std::int64_t LastEnvironmentCheckTime() { return g_last_environment_check_time.load(); }

void ForgetEnvironmentCheck() { g_last_environment_check_time.store(0); }

std::int64_t MachineSteadyNanoseconds() {
  // Turns the millisecond tick count into nanoseconds, so 1500 ms becomes 1,500,000,000; the
  // resolution stays one millisecond.
  return static_cast<std::int64_t>(platform::GetTickCount64()) * 1000000;
}
