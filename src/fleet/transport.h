// What the fleet needs of the world outside one controller: calls to other
// daemons, the time, and background tasks. The daemon plugs in the API
// client and the system clock; tests plug in an in-memory network and a
// clock they move by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "fleet/messages.h"
#include "store/records.h"

namespace qova::fleet {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Calls to another daemon, addressed by its stored row (URL and that
// daemon's own API token). Each call has its own time limit (2 s for vote,
// append and ping, 30 s for export and import) and never retries; any
// failure, a refusal by the other side included, is an error.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<VoteReply> RequestVote(const store::Node& peer, const VoteRequest& req) = 0;
  virtual Result<AppendResult> AppendEntries(const store::Node& peer, const AppendRequest& req) = 0;
  virtual Result<Identity> Ping(const store::Node& peer) = 0;
  virtual Result<std::vector<NodeRef>> ExportNodes(const store::Node& peer) = 0;
  virtual Status ImportNodes(const store::Node& peer, const std::vector<NodeRef>& nodes) = 0;
};

// Monotonic time and waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual void sleep(Duration d) = 0;
};

// The steady clock and a real sleep.
Clock& systemClock();

// Background tasks that must all have ended before their owner goes away
// (they use the store). start() never blocks on a running task; finished
// threads are joined as new ones start, and wait() joins the rest.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { wait(); }

  void start(std::function<void()> fn);
  // Joins every task started so far (tasks started meanwhile included).
  void wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();

  std::mutex mu_;
  std::list<Task> tasks_;
};

// Runs fn(i) for i in [0, n) on n threads and waits for all of them; with
// one item it runs on the calling thread.
void fanOut(size_t n, const std::function<void(size_t)>& fn);

}  // namespace qova::fleet
