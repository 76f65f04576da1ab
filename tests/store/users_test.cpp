// Panel accounts and login sessions.
#include "fixture.h"
#include "rawdb.h"

namespace qova::store {
namespace {

using testing::rawExec;
using testing::rawQuery;
using Fixture = testing::StoreTest;

// The second upsert passes another hash and another role, yet only the hash may change: the role,
// the TOTP secret and the creation time all stay from before.
TEST_F(Fixture, UpsertCreatesThenReplacesOnlyTheHash) {
  EXPECT_EQ(store->UserCount().value(), 0);
  ASSERT_TRUE(store->UpsertPassword("alice", "h1", "admin"));
  ASSERT_TRUE(store->SetUserTOTP("alice", "SECRET"));
  // Without this step a rewritten created_at would look the same; with it, a rewrite would read
  // 18:36:12 instead of 17:36:12.
  now += std::chrono::hours(1);
  ASSERT_TRUE(store->UpsertPassword("alice", "h2", "viewer"));
  EXPECT_EQ(store->UserCount().value(), 1);
  auto u = store->GetUser("alice");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->has_value());
  EXPECT_EQ((*u)->PasswordHash, "h2");
  EXPECT_EQ((*u)->Role, "admin");
  EXPECT_EQ((*u)->TOTPSecret, "SECRET");
  EXPECT_EQ(rawQuery(path, "SELECT created_at FROM users"), "2026-12-14T17:36:12Z");
}

TEST_F(Fixture, UserLookupIsExactAndCaseSensitive) {
  ASSERT_TRUE(store->UpsertPassword("alice", "h", "admin"));
  // "al%" would find alice if the lookup used LIKE, and "alice " would find her if names were
  // trimmed. A missing user is a success holding no value, so the two layers are checked apart.
  for (const char* other : {"Alice", "alice ", "ALICE", "al%", ""}) {
    auto u = store->GetUser(other);
    ASSERT_TRUE(u) << other;
    EXPECT_FALSE(u->has_value()) << other;
  }
  ASSERT_TRUE(store->SetUserTOTP("bob", "X"));  // no such user: nothing to update, no error
  ASSERT_TRUE(store->SetUserTOTP("alice", ""));
  EXPECT_EQ(store->GetUser("alice").value()->TOTPSecret, "");
}

TEST_F(Fixture, SessionHoldsUntilItsExpirySecond) {
  using namespace std::chrono;
  // The caller's expiry is stored in UTC with whole seconds.
  ASSERT_TRUE(store->CreateSession("tok", "alice", now + hours(1) + milliseconds(700)));
  // The expiry asked for is 18:36:12.7; the fraction is cut, as rounding would give 18:36:13.
  EXPECT_EQ(rawQuery(path, "SELECT username, created_at, expires_at FROM sessions"),
            "alice|2026-12-14T17:36:12Z|2026-12-14T18:36:12Z");
  struct Case {
    nanoseconds offset;
    bool found;
  };
  // The stored second is inclusive: at exactly one hour the session is found, one millisecond
  // later it is gone, although the caller asked for 700 ms more.
  for (Case c :
       {Case{seconds(0), true}, Case{hours(1), true}, Case{hours(1) + milliseconds(1), false}, Case{hours(2), false}}) {
    // The store reads the fixture's clock, so it is put back before the checks. Otherwise the
    // offsets would add up from case to case.
    SystemTime saved = now;
    now += c.offset;
    auto u = store->SessionUser("tok");
    now = saved;
    ASSERT_TRUE(u);
    EXPECT_EQ(u->has_value(), c.found) << c.offset.count();
    if (c.found) {
      EXPECT_EQ(**u, "alice");
    }
  }
  auto unknown = store->SessionUser("other");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(Fixture, SessionWithUnreadableExpiryIsNotFound) {
  // The row is written around the store because CreateSession takes a time point and could not
  // produce this text. An expiry that cannot be parsed counts as no session, not as an error.
  rawExec(path, "INSERT INTO sessions VALUES ('bad', 'alice', 'x', 'tomorrow');");
  auto u = store->SessionUser("bad");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->has_value());
}

TEST_F(Fixture, ExpiredSessionsAreDeletedAndLiveOnesStay) {
  using namespace std::chrono;
  ASSERT_TRUE(store->CreateSession("old", "a", now - seconds(1)));
  // A session expiring at this very moment survives the clean-up, which matches the inclusive
  // expiry of the lookup.
  ASSERT_TRUE(store->CreateSession("edge", "a", now));
  ASSERT_TRUE(store->CreateSession("live", "a", now + hours(24)));
  ASSERT_TRUE(store->DeleteExpiredSessions());
  EXPECT_EQ(rawQuery(path, "SELECT token FROM sessions ORDER BY token"), "edge\nlive");
  ASSERT_TRUE(store->DeleteSession("live"));
  // Deleting a token that is already gone succeeds, so a repeated logout is no error.
  ASSERT_TRUE(store->DeleteSession("live"));
  EXPECT_FALSE(store->SessionUser("live").value().has_value());
}

TEST_F(Fixture, DuplicateSessionTokenIsRefused) {
  ASSERT_TRUE(store->CreateSession("tok", "a", now));
  // The token alone must be unique; another user name does not help. The message is SQLite's own
  // text, passed on unchanged.
  auto st = store->CreateSession("tok", "b", now);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "UNIQUE constraint failed: sessions.token");
}

}  // namespace
}  // namespace qova::store
