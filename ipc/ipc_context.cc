/*
 * Runs the process's IPC endpoint from a single static IpcContext. Init records the own kind,
 * starts an IpcReceiver, then creates the presence mutex that IsClientAlive opens from other
 * processes. The receiver's task reads packets from a shared-memory channel named after that kind,
 * counts them in the monitor and hands them to the message handler. Uninit undoes these steps,
 * with bounded waits for the receive task and for the worker threads that StartWorker counts.
 */
#include "ipc/ipc_context.h"

#include <cstdlib>

#include "ipc/shm_support.h"
#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/kernel_objects.h"

namespace ipc {

namespace {
constexpr std::uint64_t kReceiveTimeoutMs = 2000;
}

std::string PresenceMutexName(ClientType kind, bool global) {
  return std::string(global ? "Global\\" : "") + "veltris_ipc_inited_" + ClientTypeName(kind);
}

// OpenMutexW only opens an existing mutex, so a null handle means no process of the kind holds one
// in that namespace. A found handle serves only as a probe and is closed at once.
bool IsClientAlive(ClientType kind, bool global) {
  if (!IsPresenceTested(kind)) return true;
  std::wstring name = Utf8ToWide(PresenceMutexName(kind, global));
  HANDLE h = platform::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str());
  if (h == nullptr) return false;
  platform::CloseHandle(h);
  return true;
}

ReceiveChannelHolder::~ReceiveChannelHolder() {
  if (channel) {
    channel->Disconnect();
    channel->Close();
  }
}

IpcReceiver::~IpcReceiver() {
  if (task_.valid()) task_.wait();
  holder_.reset();
}

void IpcReceiver::Start() {
  std::string name = ClientTypeName(context_->own_kind());
  // A kind named UNKNOWN gets no holder and no task, so connected() stays false and WaitEnded
  // reports true at once.
  if (name == "UNKNOWN") return;
  holder_ = std::make_unique<ReceiveChannelHolder>();
  holder_->global = ProcessElevated();
  holder_->channel = ShmChannel::Open(name, holder_->global);
  holder_->made = holder_->channel != nullptr;
  holder_->connected = holder_->made && holder_->channel->Connect(true);
  try {
    task_ = std::async(std::launch::async, [this] { Run(); });
  } catch (const std::exception&) {
    // No receive task: the endpoint can still send.
  }
}

void IpcReceiver::Wake() {
  std::lock_guard<std::mutex> lock(wake_mu_);
  wake_cv_.notify_all();
}

void IpcReceiver::Interrupt() {
  if (holder_ && holder_->channel) holder_->channel->Disconnect();
}

bool IpcReceiver::WaitEnded(DWORD ms) {
  if (!task_.valid()) return true;
  return task_.wait_until(platform::ScaledDeadline(ms)) == std::future_status::ready;
}

void IpcReceiver::Run() {
  // Each pass waits with a 2000 ms timeout before the stop flag is checked again.
  while (!context_->stopping()) {
    if (!holder_->connected) {
      // Without a channel there is nothing to receive: wait for the stop
      // instead of polling.
      std::unique_lock<std::mutex> lock(wake_mu_);
      wake_cv_.wait_until(lock, platform::ScaledDeadline(static_cast<DWORD>(kReceiveTimeoutMs)),
                          [this] { return context_->stopping(); });
      continue;
    }
    RecvBuffer buffer = holder_->channel->Recv(kReceiveTimeoutMs);
    // Interrupt during Uninit makes Recv return; whatever came back is dropped instead of being
    // dispatched into a stopping endpoint.
    if (context_->stopping()) return;  // the buffer is released with it
    if (buffer.empty()) continue;
    try {
      std::optional<IpcPacket> packet = PacketFromBytes(buffer.data(), buffer.size());
      if (!packet) continue;
      context_->monitor().CountRecv(*packet, NowMicrosSinceEpoch());
      auto shared = std::make_shared<IpcPacket>(std::move(*packet));
      buffer.Free();  // the handlers get a copy, never the buffer
      context_->msg_handler().Dispatch(shared);
    } catch (const std::exception&) {
      // The packet is dropped.
    }
  }
}

IpcContext::IpcContext()
    : msg_handler_(std::make_shared<IpcMsgHandler>()),
      query_responder_(std::make_shared<IpcQueryResponser>()),
      monitor_(std::make_shared<IpcQualityMonitor>()),
      workers_(std::make_shared<Workers>()) {}

IpcContext& IpcContext::Get() {
  static IpcContext context;
  return context;
}

void IpcContext::Init(ClientType own_kind) {
  // Later calls do nothing, even with another kind. The receiver starts before the presence mutex
  // exists, so by the time IsClientAlive reports this kind, its receive channel has already been
  // opened if opening worked.
  std::call_once(init_once_, [&] {
    own_kind_.store(static_cast<std::int32_t>(own_kind));
    stop_.store(false);
    receiver_ = std::make_unique<IpcReceiver>(this);
    receiver_->Start();
    std::wstring name = Utf8ToWide(PresenceMutexName(own_kind, ProcessElevated()));
    // The mutex is created owned, so it stays held until Uninit releases it. An empty converted
    // name gives an unnamed mutex that no peer can find.
    presence_mutex_ = platform::CreateMutexW(NullDaclAttributes(), TRUE, name.empty() ? nullptr : name.c_str());
  });
}

void IpcContext::Uninit(bool save_statistics) {
  std::call_once(uninit_once_, [&] {
    // The flag is set first so the receive loop sees it; Wake then ends a wait without a channel,
    // and Interrupt ends a blocked Recv.
    stop_.store(true);
    if (receiver_) {
      receiver_->Wake();
      receiver_->Interrupt();
      // ~IpcReceiver waits for the task without a bound, so an assistant whose task is still
      // running leaves through std::_Exit and skips that wait and the rest of teardown.
      if (!receiver_->WaitEnded(kStopWaitMs) && own_kind() == ClientType::kAssistant) std::_Exit(0);
      receiver_.reset();
    }
    if (presence_mutex_ != nullptr) {
      platform::ReleaseMutex(presence_mutex_);
      platform::CloseHandle(presence_mutex_);
      presence_mutex_ = nullptr;
    }
    // Handler and answer threads use the front end and this context: give
    // them a bounded time to end before the process goes on tearing down.
    {
      std::unique_lock<std::mutex> lock(workers_->mu);
      workers_->cv.wait_until(lock, platform::ScaledDeadline(kStopWaitMs), [this] { return workers_->running == 0; });
    }
    if (save_statistics) {
      monitor_->SaveSendStats();
      monitor_->SaveRecvStats();
    }
  });
}

bool IpcContext::StartWorker(std::function<void()> work) {
  auto workers = workers_;
  {
    std::lock_guard<std::mutex> lock(workers->mu);
    ++workers->running;
  }
  try {
    std::thread([workers, work = std::move(work)] {
      work();
      std::lock_guard<std::mutex> lock(workers->mu);
      --workers->running;
      workers->cv.notify_all();
    }).detach();
    return true;
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(workers->mu);
    --workers->running;
    workers->cv.notify_all();
    return false;
  }
}

int IpcContext::running_workers() const {
  std::lock_guard<std::mutex> lock(workers_->mu);
  return workers_->running;
}

}  // namespace ipc
