/*
 * Keeps a tree of shared states, each with its own mutex. A parent holds its children weakly and a
 * child holds its parent strongly. Cancelling sets a flag, runs the watches, wakes the sleepers
 * and then descends to the children. A deadline is not signalled: it is compared with the clock
 * whenever someone asks.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qova {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<State> parent;  // keeps the chain alive while a child lives
  std::map<uint64_t, std::function<void()>> watches;
  uint64_t nextWatch = 1;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      // Taken out under the lock but cancelled after it is released, so a parent's mutex is not
      // held while a child's is locked.
      kids.swap(children);
      // Under the lock, so that a watch being destroyed meanwhile either
      // runs here first or never.
      for (auto& [id, fn] : watches) fn();
      watches.clear();
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto c = w.lock()) c->cancel();
    }
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  bool parentCancelled;
  {
    // Reading the flag and joining the list happen under one lock: a concurrent cancel either
    // finds the child in the list or is seen here.
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    parentCancelled = state_->cancelled;
    if (!parentCancelled) {
      // Forget children that have gone away, so long-lived parents stay small.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parentCancelled) child->cancelled = true;
  return Context(child);
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

Context Context::withDeadline(Clock::time_point t) const {
  Context c = withCancel();
  std::lock_guard lock(c.state_->mu);
  // A deadline can only move closer: with 5 seconds left on the parent, asking for 10 keeps the 5.
  if (!c.state_->deadline || t < *c.state_->deadline) c.state_->deadline = t;
  return c;
}

void Context::cancel() const { state_->cancel(); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled || (state_->deadline && Clock::now() >= *state_->deadline);
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return Error("context canceled", ErrorKind::Canceled);
  return Error("context deadline exceeded", ErrorKind::Timeout);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // The predicate filters out spurious wakeups. A passed deadline just ends the wait, so the clock
  // is checked again below.
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  return state_->cancelled || (state_->deadline && Clock::now() >= *state_->deadline);
}

Context::CancelWatch::CancelWatch(CancelWatch&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::CancelWatch& Context::CancelWatch::operator=(CancelWatch&& o) noexcept {
  if (this != &o) {
    // Takes over the old registration, and its destructor removes that at the end of this block.
    CancelWatch gone(std::move(*this));
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::CancelWatch::~CancelWatch() {
  if (!state_ || id_ == 0) return;
  // Cancelling holds this mutex while callbacks run, so destruction waits for one in progress. A
  // callback must therefore not destroy its own watch.
  std::lock_guard lock(state_->mu);
  state_->watches.erase(id_);
}

Context::CancelWatch Context::onCancel(std::function<void()> fn) const {
  CancelWatch w;
  std::unique_lock lock(state_->mu);
  if (state_->cancelled) {
    lock.unlock();
    fn();
    return w;
  }
  w.state_ = state_;
  w.id_ = state_->nextWatch++;
  state_->watches.emplace(w.id_, std::move(fn));
  return w;
}

}  // namespace qova
