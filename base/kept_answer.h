// An answer a process works out once and keeps: what the machine is, whether
// the product is installed. The first asker works it out while later askers
// wait for it; every asker then gets the same answer.
//
//   int GetHyperVState() {
//     static KeptAnswer<int>& kept = *new KeptAnswer<int>();  // never destroyed
//     return kept.Get(LookForHyperV);
//   }
//
// Forget lets the next asker work the answer out again, as a new process
// would start: for a process that plays many runs one after another (the
// tests), never for the program's own use.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

template <typename T>
class KeptAnswer {
 public:
  KeptAnswer() = default;
  KeptAnswer(const KeptAnswer&) = delete;
  KeptAnswer& operator=(const KeptAnswer&) = delete;

  // The kept answer, worked out by `look` at the first ask. `look` may ask
  // other kept answers, never this one.
  template <typename Look>
  T Get(Look&& look) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answer_) answer_ = std::forward<Look>(look)();
    return *answer_;
  }

  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_.reset();
  }

 private:
  std::mutex mutex_;  // guards answer_; held while the answer is worked out
  std::optional<T> answer_;
};
