// The backup schedule with a clock the test moves: when a backup falls due,
// that failures are retried, that retention holds, and that a restarted
// daemon keeps the next time instead of counting afresh.
#include "agent/backup_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs_fixture.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class Schedule : public testing::DaemonOnFakeStack {
 protected:
  std::unique_ptr<BackupScheduler> scheduler() {
    return std::make_unique<BackupScheduler>(
        *db, logger(), [this] { return now; }, [this] { return agent->snapshot().Backup.Schedule; },
        [this]() -> Result<BackupWritten> {
          ++attempts_;
          if (failing_) return fail("disk full");
          return agent->writeBackup();
        });
  }
  size_t archives() {
    auto l = agent->backupList();
    return l ? l->size() : 0;
  }

  SystemTime now = SystemTime(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
  int attempts_ = 0;
  bool failing_ = false;
};

TEST(BackupInterval, Table) {
  EXPECT_EQ(backupInterval("hourly"), std::chrono::seconds(3600));
  EXPECT_EQ(backupInterval("daily"), std::chrono::seconds(86400));
  for (const char* none : {"off", "", "Daily", "weekly"}) EXPECT_EQ(backupInterval(none), std::nullopt) << none;
}

TEST_F(Schedule, HourlyRunsOnceAnHourAfterTheStartAndAfterEachBackup) {
  ASSERT_TRUE(agent->setBackupSchedule("hourly", -1));
  auto s = scheduler();
  s->start();
  now += 59min;
  EXPECT_FALSE(s->tick());
  now += 1min;
  EXPECT_TRUE(s->tick());
  EXPECT_EQ(s->reference(), now);
  EXPECT_THAT(logged_, HasSubstr("msg=\"scheduled backup written\" file=qova-"));
  now += 30min;
  EXPECT_FALSE(s->tick());
  now += 30min;
  EXPECT_TRUE(s->tick());
  EXPECT_EQ(attempts_, 2);
}

TEST_F(Schedule, OffNeverRuns) {
  auto s = scheduler();
  s->start();
  now += 100h;
  EXPECT_FALSE(s->tick());
  EXPECT_EQ(attempts_, 0);
}

TEST_F(Schedule, AFailedBackupIsRetriedOnTheNextTick) {
  ASSERT_TRUE(agent->setBackupSchedule("hourly", -1));
  auto s = scheduler();
  s->start();
  SystemTime started = now;
  failing_ = true;
  now += 61min;
  EXPECT_FALSE(s->tick());
  EXPECT_THAT(logged_, HasSubstr("level=ERROR msg=\"scheduled backup failed\" err=\"disk full\""));
  EXPECT_EQ(s->reference(), started);
  failing_ = false;
  now += 1min;
  EXPECT_TRUE(s->tick());
  EXPECT_EQ(attempts_, 2);
}

TEST_F(Schedule, ScheduledBackupsKeepTheRetention) {
  ASSERT_TRUE(agent->setBackupSchedule("hourly", 2));
  auto s = scheduler();
  s->start();
  for (int i = 0; i < 4; ++i) {
    now += 1h;
    ASSERT_TRUE(s->tick());
    // Archive names have one-second resolution; real time must move too.
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(archives(), 2u);
}

// A daemon restarted every few hours must still back up daily.
TEST_F(Schedule, ARestartKeepsTheNextTime) {
  ASSERT_TRUE(agent->setBackupSchedule("daily", -1));
  auto first = scheduler();
  first->start();
  SystemTime started = now;
  for (int restart = 0; restart < 5; ++restart) {
    now += 5h;
    auto again = scheduler();
    again->start();
    EXPECT_EQ(again->reference(), started);
    if (restart < 4) {
      EXPECT_FALSE(again->tick()) << restart;
    } else {
      EXPECT_TRUE(again->tick());  // 25 hours after the first start
    }
  }
  auto after = scheduler();
  after->start();
  EXPECT_EQ(after->reference(), now);
}

}  // namespace
}  // namespace qova::agent
