/*
 * Implements the steady clock, background threads that are joined rather than detached, and a
 * parallel loop. Each task thread sets a shared flag as its last act, which lets start() join
 * finished threads without waiting for running ones.
 */
#include "fleet/transport.h"

namespace qova::fleet {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

void Tasks::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Tasks::start(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  reapLocked();
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void Tasks::wait() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      // Taking the list out lets the joins run without the mutex, so a running task can still call
      // start(). The next round picks up what it added.
      running.swap(tasks_);
    }
    for (auto& t : running) t.thread.join();
  }
}

void fanOut(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 1) {
    fn(0);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(n);
  // fn is captured by reference, which holds because every thread is joined before the return.
  for (size_t i = 0; i < n; ++i) threads.emplace_back([&fn, i] { fn(i); });
  for (auto& t : threads) t.join();
}

}  // namespace qova::fleet
