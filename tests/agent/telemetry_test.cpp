// The usage report in the daemon: the preview, the switches and the daily
// beacon against a local collector, on a stepped clock.
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "collector.h"
#include "jobs_fixture.h"
#include "testsupport.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Jumps to each time the beacon waits for; after `limit` waits the beacon
// is told that the daemon stops.
class StepClock final : public telemetry::Clock {
 public:
  // The limit is what ends a beacon run: with 3, three waits are granted and the fourth sleepUntil
  // returns false.
  explicit StepClock(SystemTime start, size_t limit) : now_(start), limit_(limit) {}
  SystemTime now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Returns at once instead of sleeping. A refused wait is not recorded, so waits() holds granted
  // ones only.
  bool sleepUntil(const Context& ctx, SystemTime t) override {
    std::lock_guard lock(mu_);
    if (ctx.done() || waits_.size() >= limit_) return false;
    waits_.push_back(t);
    // A time already past must not turn the clock back.
    now_ = std::max(now_, t);
    return true;
  }
  std::vector<SystemTime> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  SystemTime now_;
  size_t limit_;
  std::vector<SystemTime> waits_;
};

// A fixed start lets the tests work out the expected times exactly.
const SystemTime kStart = *parseRfc3339("2026-12-17T08:00:00Z");

// The tests run the beacon or a single send on their own thread, then compare the clock's waits,
// the collector's requests and the stored time of the last report. start() may be called again
// within a test to stand for a restart; the stored settings survive it.
class Telemetry : public testing::HomeWithFakeStack {
 protected:
  // Here days is the number of waits the clock grants. The clock has to be installed before the
  // beacon runs, or its waits would not be stepped.
  void start(bool enabled, std::string url, size_t days = 3) {
    config::Config cfg = config::Default();
    cfg.Telemetry.Enabled = enabled;
    cfg.Telemetry.URL = std::move(url);
    ASSERT_NO_FATAL_FAILURE(startSaved(cfg));
    clock_ = std::make_shared<StepClock>(kStart, days);
    agent->setTelemetryClock(clock_);
  }
  // Gives nullopt both when the setting was never stored and when reading it fails.
  std::optional<std::string> lastSent() {
    auto v = db->GetSetting("telemetry_last_sent");
    return v ? *v : std::nullopt;
  }
  bool idFile() { return fs::exists(fs::path(paths.Data) / "instance-id"); }

  std::shared_ptr<StepClock> clock_;
  qova::testing::Collector collector_;
};

// The first report goes out 30 to 119 seconds after the start, so between 08:00:30 and 08:01:59
// here, and each later one exactly 24 hours after the one before.
TEST_F(Telemetry, BeaconPostsTheExactReportOnceADay) {
  start(true, collector_.url());
  agent->runTelemetryBeacon(Context::background());
  auto waits = clock_->waits();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_GE(waits[0], kStart + 30s);
  EXPECT_LE(waits[0], kStart + 119s);
  EXPECT_EQ(waits[1], waits[0] + 24h);
  EXPECT_EQ(waits[2], waits[1] + 24h);

  auto got = collector_.received();
  ASSERT_EQ(got.size(), 3u);
  const std::string id = telemetry::PeekID(paths.Data);
  ASSERT_EQ(id.size(), 32u);
  for (size_t i = 0; i < got.size(); ++i) {
    // The clock stands at waits[i] when report i is built, so rebuilding it with that time and the
    // same id must give identical bytes.
    EXPECT_EQ(got[i].body, telemetry::encode(telemetry::Build(id, {}, agent->snapshot(), buildinfo::Get(), waits[i])));
    EXPECT_EQ(got[i].contentType, "application/json");
    EXPECT_EQ(got[i].userAgent, "qova/" + buildinfo::Get().version);
  }
  EXPECT_EQ(lastSent(), rfc3339(waits[2]));
}

// No instance id may be created either, because nothing has been sent that needs one.
TEST_F(Telemetry, NothingIsSentWhileDisabled) {
  start(false, collector_.url());
  agent->runTelemetryBeacon(Context::background());
  EXPECT_EQ(clock_->waits().size(), 3u);  // the beacon still wakes daily
  EXPECT_TRUE(collector_.received().empty());
  EXPECT_FALSE(idFile());
  EXPECT_EQ(lastSent(), std::nullopt);
}

// The beacon returns before its first wait, unlike the disabled case, where it keeps waking.
TEST_F(Telemetry, WithoutACollectorTheBeaconNeverRuns) {
  start(true, "");
  agent->runTelemetryBeacon(Context::background());
  EXPECT_TRUE(clock_->waits().empty());
}

// The last report is from 07:00, one hour before the start, so the next is due at 07:00 the
// following day, which is kStart + 23h.
TEST_F(Telemetry, ARestartWaitsForADayAfterTheLastAcceptedReport) {
  start(true, collector_.url(), 1);
  ASSERT_TRUE(db->SetSetting("telemetry_last_sent", rfc3339(kStart - 1h)));
  agent->runTelemetryBeacon(Context::background());
  auto waits = clock_->waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], kStart + 23h);

  // A report older than a day does not delay the first attempt.
  start(true, collector_.url(), 1);
  ASSERT_TRUE(db->SetSetting("telemetry_last_sent", rfc3339(kStart - 48h)));
  agent->runTelemetryBeacon(Context::background());
  // The due time passed a day before the start, so only the usual start delay of at most 119
  // seconds applies.
  EXPECT_LE(clock_->waits().at(0), kStart + 119s);
}

TEST_F(Telemetry, OnlyA2xxAnswerCountsAsSent) {
  const struct {
    int status;
    bool stored;
  } cases[] = {{204, true}, {400, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Stored anew for each status, because the 204 case replaces it; an unchanged old date then
    // proves that a failed send stored nothing.
    ASSERT_TRUE(db->SetSetting("telemetry_last_sent", "2000-01-01T00:00:00Z"));
    collector_.answer(c.status);
    start(true, collector_.url(), 1);
    agent->sendTelemetry(Context::background());
    // sendTelemetry is called directly, without a wait, so the clock still reads kStart.
    EXPECT_EQ(lastSent(), c.stored ? rfc3339(kStart) : "2000-01-01T00:00:00Z");
  }
  // Plain http beyond this machine is refused: nothing is sent there.
  start(true, "http://192.0.2.1/v1/report", 1);
  ASSERT_TRUE(db->SetSetting("telemetry_last_sent", "2000-01-01T00:00:00Z"));
  agent->sendTelemetry(Context::background());
  EXPECT_EQ(lastSent(), "2000-01-01T00:00:00Z");
}

// While no id exists, the preview shows an empty instance_id and a placeholder in the report
// rather than creating one. Only the explicit reset creates it, even with telemetry disabled.
TEST_F(Telemetry, PreviewCreatesNothing) {
  start(false, "");
  auto info = agent->telemetryInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["enabled"], false);
  EXPECT_EQ((*info)["prompted"], false);
  EXPECT_EQ((*info)["instance_id"], "");
  EXPECT_EQ((*info)["endpoint"], std::string(buildinfo::TelemetryURL));
  EXPECT_EQ((*info)["last_sent"], "");
  EXPECT_EQ((*info)["interval"], "24h");
  EXPECT_EQ((*info)["report"]["instance_id"], "(generated when telemetry is enabled)");
  EXPECT_EQ((*info)["report"]["schema"], "qova.telemetry.v1");
  EXPECT_FALSE(idFile());

  auto id = agent->telemetryResetID();
  ASSERT_TRUE(id);
  info = agent->telemetryInfo();
  EXPECT_EQ((*info)["instance_id"], *id);
  EXPECT_EQ((*info)["report"]["instance_id"], *id);
}

TEST_F(Telemetry, SwitchesSaveAndAuditWithoutARestart) {
  start(false, "");
  // Marks the fake as running, so that a restart would show up as down and up calls.
  stack_->running = true;
  stack_->takeCalls();
  ASSERT_TRUE(agent->setTelemetry(true));
  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Telemetry.Enabled);
  EXPECT_TRUE(saved->Telemetry.Prompted);
  ASSERT_TRUE(agent->setTelemetry(false));
  EXPECT_FALSE(config::Load(paths.ConfigFile())->Telemetry.Enabled);
  auto calls = stack_->takeCalls();
  EXPECT_EQ(std::ranges::count(calls, "down"), 0);
  EXPECT_EQ(std::ranges::count(calls, "up"), 0);
  auto rows = db->ListAudit(10);
  ASSERT_TRUE(rows);
  // ListAudit returns the newest row first, so row 0 is the later switch to false.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Action + " " + (*rows)[0].Detail, "telemetry.set enabled=false");
  EXPECT_EQ((*rows)[1].Action + " " + (*rows)[1].Detail, "telemetry.set enabled=true");
}

}  // namespace
}  // namespace qova::agent
