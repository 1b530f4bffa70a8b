// The process's IPC endpoint: its client kind, its presence mutex, its
// receive channel and receive task, the handler and responder registries and
// the delivery statistics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/client_type.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_quality_monitor.h"
#include "ipc/shm_channel.h"
#include "platform/win_types.h"

namespace ipc {

// "Global\veltris_ipc_inited_<kind name>" or without "Global\".
std::string PresenceMutexName(ClientType kind, bool global);
// Whether a process of the kind is there: only the six tested kinds are
// asked through their presence mutex; every other kind counts as present.
bool IsClientAlive(ClientType kind, bool global);

struct ReceiveChannelHolder {
  std::unique_ptr<ShmChannel> channel;
  bool global = false;
  bool made = false;
  bool connected = false;
  ~ReceiveChannelHolder();
};

class IpcContext;

class IpcReceiver {
 public:
  explicit IpcReceiver(IpcContext* context) : context_(context) {}
  // Waits for the receive task, then closes the channel.
  ~IpcReceiver();
  void Start();
  // Wakes a receive task that waits without a channel.
  void Wake();
  // Disconnects the receive channel, so that a receive task waiting in it
  // (or held there by a broken peer) returns at once.
  void Interrupt();
  // True when the receive task has ended within `ms` machine milliseconds
  // (or never ran).
  bool WaitEnded(DWORD ms);
  bool connected() const { return holder_ && holder_->connected; }

 private:
  void Run();
  IpcContext* context_;
  std::unique_ptr<ReceiveChannelHolder> holder_;
  std::future<void> task_;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
};

class IpcContext {
 public:
  static IpcContext& Get();

  // Once per process: the own kind, the receive task and the presence mutex.
  void Init(ClientType own_kind);
  // Once per process: stops receiving, waits (bounded) for the receive task
  // and the handler threads, releases the presence mutex and saves the
  // statistics when asked.
  void Uninit(bool save_statistics);

  ClientType own_kind() const { return static_cast<ClientType>(own_kind_.load()); }
  bool stopping() const { return stop_.load(); }
  HANDLE presence_mutex() const { return presence_mutex_; }
  IpcMsgHandler& msg_handler() { return *msg_handler_; }
  IpcQueryResponser& query_responder() { return *query_responder_; }
  IpcQualityMonitor& monitor() { return *monitor_; }

  // Runs `work` on a new detached thread counted until it ends, so that
  // Uninit can wait for it. False when the thread could not be started.
  bool StartWorker(std::function<void()> work);
  int running_workers() const;

  // How long Uninit waits for the receive task and for handler threads.
  static constexpr DWORD kStopWaitMs = 4000;

 private:
  IpcContext();
  struct Workers {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };

  std::atomic<std::int32_t> own_kind_{0};
  std::atomic<bool> stop_{false};
  HANDLE presence_mutex_ = nullptr;
  std::shared_ptr<IpcMsgHandler> msg_handler_;
  std::shared_ptr<IpcQueryResponser> query_responder_;
  std::unique_ptr<IpcReceiver> receiver_;
  std::shared_ptr<IpcQualityMonitor> monitor_;
  std::shared_ptr<Workers> workers_;
  std::once_flag init_once_;
  std::once_flag uninit_once_;
};

}  // namespace ipc
