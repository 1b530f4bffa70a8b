// The process objects behind process and thread handles: waits on a pidfd,
// the exit code (the full 32-bit code from the exit file the layer's
// processes write, else the host status), termination and times. Internal to
// the layer.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/process.h"

namespace platform {

inline int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class ProcessObject : public HandleObject {
 public:
  ProcessObject(pid_t pid, int pidfd, bool child, std::string exit_file, std::wstring image)
      : pid_(pid), pidfd_(pidfd), child_(child), exit_file_(std::move(exit_file)), image_(std::move(image)) {
    creation_time_ = HostProcessCreationTime(pid).value_or(FileTimeNow());
  }
  ~ProcessObject() override;

  HandleKind Kind() const override { return HandleKind::kProcess; }
  DWORD Wait(DWORD timeout_ms) override;

  pid_t pid() const { return pid_; }
  const std::wstring& image() const { return image_; }
  bool Ended();
  DWORD ExitCode();
  BOOL Terminate(UINT code);
  void Times(ULONGLONG* creation, ULONGLONG* exit, ULONGLONG* kernel, ULONGLONG* user);

 private:
  void Reap();

  const pid_t pid_;
  const int pidfd_;
  const bool child_;
  const std::string exit_file_;
  const std::wstring image_;
  ULONGLONG creation_time_ = 0;

  std::mutex mu_;
  bool ended_ = false;
  DWORD exit_code_ = STILL_ACTIVE;
  ULONGLONG exit_time_ = 0, kernel_ = 0, user_ = 0;
  std::optional<UINT> terminate_code_;
};

// Our children by pid, so that OpenProcess of a child shares its state (only
// the parent can collect a child's exit status).
struct ChildRegistry {
  std::mutex mu;
  std::map<pid_t, std::weak_ptr<ProcessObject>> children;
};

ChildRegistry& Children();

// The main thread of a started process; waiting on it waits for the process.
class ThreadObject : public HandleObject {
 public:
  explicit ThreadObject(std::shared_ptr<ProcessObject> process) : process_(std::move(process)) {}
  HandleKind Kind() const override { return HandleKind::kThread; }
  DWORD Wait(DWORD timeout_ms) override { return process_->Wait(timeout_ms); }

 private:
  std::shared_ptr<ProcessObject> process_;
};

bool IsPseudoHandle(HANDLE h);
// The object of the current process (the pseudo handle's).
std::shared_ptr<ProcessObject> SelfObject();
// The process behind a handle (the pseudo handle included); null with
// ERROR_INVALID_HANDLE.
std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE h);

}  // namespace platform
