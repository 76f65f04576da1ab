// The sign-in limiter with a clock the test moves.
#include <gtest/gtest.h>

#include <thread>

#include "auth/limiter.h"

namespace qova::auth {
namespace {

using namespace std::chrono;

class LimiterTest : public ::testing::Test {
 protected:
  void atMinute(double m) { now = start + duration_cast<nanoseconds>(duration<double, std::ratio<60>>(m)); }
  SystemTime start = SystemTime(seconds(1797269772));
  SystemTime now = start;
  Limiter limiter{[this] { return now; }};
  const std::vector<std::string> keys_ = {"ip:10.0.0.1", "user:alice"};
};

TEST_F(LimiterTest, FifthFailureInsideTheWindowLocksForFifteenMinutes) {
  for (int i = 0; i < 4; ++i) {
    atMinute(i);
    limiter.fail(keys_);
    EXPECT_EQ(limiter.lockedFor(keys_), nanoseconds(0)) << "after failure " << i + 1;
  }
  atMinute(4);
  limiter.fail(keys_);
  EXPECT_EQ(limiter.lockedFor(keys_), minutes(15));
  // Either key alone refuses: the address for every name, the name from
  // every address.
  EXPECT_EQ(limiter.lockedFor({"ip:10.0.0.1", "user:bob"}), minutes(15));
  EXPECT_EQ(limiter.lockedFor({"ip:10.0.0.2", "user:alice"}), minutes(15));
  EXPECT_EQ(limiter.lockedFor({"ip:10.0.0.2", "user:bob"}), nanoseconds(0));
  atMinute(10);
  EXPECT_EQ(limiter.lockedFor(keys_), minutes(9));
  atMinute(19);
  EXPECT_EQ(limiter.lockedFor(keys_), nanoseconds(0));
  // The window has run out with the lock: the next failure counts from 1.
  limiter.fail(keys_);
  EXPECT_EQ(limiter.lockedFor(keys_), nanoseconds(0));
}

TEST_F(LimiterTest, WindowIsFixedAtItsFirstFailure) {
  for (double m : {0.0, 10.0, 10.0, 10.0, 16.0}) {
    atMinute(m);
    limiter.fail(keys_);
  }
  EXPECT_EQ(limiter.lockedFor(keys_), nanoseconds(0));
}

TEST_F(LimiterTest, ResetForgetsTheCount) {
  for (int i = 0; i < 4; ++i) limiter.fail(keys_);
  limiter.reset(keys_);
  for (int i = 0; i < 4; ++i) limiter.fail(keys_);
  EXPECT_EQ(limiter.lockedFor(keys_), nanoseconds(0));
  limiter.fail(keys_);
  EXPECT_GT(limiter.lockedFor(keys_), nanoseconds(0));
}

TEST_F(LimiterTest, LateFailureDoesNotLiftARunningLock) {
  // Failures at minutes 0..3, the fifth at 14: locked until minute 29. An
  // attempt that passed the lock check before then and fails at minute 16
  // (its window opened at 0) must not open a fresh window over the lock.
  for (double m : {0.0, 1.0, 2.0, 3.0, 14.0}) {
    atMinute(m);
    limiter.fail(keys_);
  }
  atMinute(16);
  limiter.fail(keys_);
  EXPECT_GE(limiter.lockedFor(keys_), minutes(13));
}

TEST_F(LimiterTest, AttemptsInFlightCountTowardsTheThreshold) {
  for (int i = 0; i < kLimiterThreshold; ++i) EXPECT_EQ(limiter.admit(keys_), nanoseconds(0)) << i;
  // Five are being checked: a sixth must wait, whatever their outcome.
  EXPECT_EQ(limiter.admit(keys_), kBusyRetry);
  EXPECT_EQ(limiter.admit({"ip:10.0.0.2", "user:alice"}), kBusyRetry) << "the name alone is crowded";
  for (int i = 0; i < kLimiterThreshold; ++i) limiter.finish(keys_, Outcome::Failed);
  EXPECT_EQ(limiter.admit(keys_), minutes(15));
}

TEST_F(LimiterTest, ASuccessInFlightForgetsFailuresButNotOtherAttempts) {
  limiter.fail(keys_);
  ASSERT_EQ(limiter.admit(keys_), nanoseconds(0));
  ASSERT_EQ(limiter.admit(keys_), nanoseconds(0));
  limiter.finish(keys_, Outcome::Succeeded);
  limiter.finish(keys_, Outcome::Neither);
  for (int i = 0; i < kLimiterThreshold - 1; ++i) limiter.fail(keys_);
  EXPECT_EQ(limiter.lockedFor(keys_), nanoseconds(0));
}

TEST(HashGate, AtMostTheSlotsAtOnce) {
  HashGate gate(2);
  ASSERT_TRUE(gate.acquire(milliseconds(10)));
  ASSERT_TRUE(gate.acquire(milliseconds(10)));
  EXPECT_FALSE(gate.acquire(milliseconds(20)));
  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(30));
    gate.release();
  });
  EXPECT_TRUE(gate.acquire(seconds(5))) << "a waiter gets the slot that comes free";
  later.join();
}

}  // namespace
}  // namespace qova::auth
