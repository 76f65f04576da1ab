// Many threads on one store: statements and transactions never interleave.
#include <atomic>
#include <thread>

#include "fixture.h"

namespace qova::store {
namespace {

using Fixture = testing::StoreTest;

TEST_F(Fixture, ParallelWritersAndReadersAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  // Worker threads only count failed calls, and the main thread asserts once all have been joined.
  // The counter is atomic because the threads share it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        LogEntry e;
        e.TS = "t";
        e.Component = "nginx";
        e.Stream = "access";
        e.RequestID = "r" + std::to_string(t);
        if (!store->InsertLogs({e, e})) failures++;
        if (!store->AddAudit("api", "x", std::to_string(t))) failures++;
        if (!store->RequestTimeline(e.RequestID)) failures++;
        // Each call swaps the whole node list for a single entry, so one node remains at the end,
        // whichever thread wrote last.
        if (!store->ReplaceNodes({{"n" + std::to_string(t), "u", "", ""}})) failures++;
        if (!store->ListNodes()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Eight threads times 50 rounds times two entries gives 800 rows, so the limit of 1000 cuts
  // nothing off.
  EXPECT_EQ(store->SearchLogs({.Limit = 1000}).value().size(), static_cast<size_t>(kThreads * kRounds * 2));
  // Only thread 3 uses this request id, hence 100 entries.
  EXPECT_EQ(store->RequestTimeline("r3").value().size(), static_cast<size_t>(2 * kRounds));
  EXPECT_EQ(store->ListNodes().value().size(), 1u);
}

}  // namespace
}  // namespace qova::store
