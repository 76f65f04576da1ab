// Cancellation with an optional deadline, passed down to everything that
// waits: a cancelled parent cancels its children; a child's deadline is never
// later than its parent's. Copies share one state; cheap to pass by value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace qova {

class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context background();

  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  // Cancels this context and every context derived from it.
  void cancel() const;
  // True once cancelled or past the deadline.
  bool done() const;
  // "context canceled" (Canceled) or "context deadline exceeded" (Timeout);
  // only meaningful when done().
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  // Sleeps up to d; returns early (true) when the context ends meanwhile.
  bool waitFor(Clock::duration d) const;

  // Runs `fn` once when the context is cancelled (at once when it already
  // is), for waits that block on something other than this context, such as
  // a poll on descriptors. `fn` runs on the cancelling thread under the
  // context's own lock, so it must be short and must not touch the context;
  // once the watch is destroyed it is never called. Deadlines do not call
  // it: a waiter bounds its own wait by deadline().
  class CancelWatch {
   public:
    CancelWatch() = default;
    CancelWatch(CancelWatch&& o) noexcept;
    CancelWatch& operator=(CancelWatch&& o) noexcept;
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;
    ~CancelWatch();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] CancelWatch onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qova
