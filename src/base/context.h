// Cancellation with an optional deadline, passed down to everything that
// waits: a cancelled parent cancels its children; a child's deadline is never
// later than its parent's. Copies share one state; cheap to pass by value.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace qova {

class Context {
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

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qova
