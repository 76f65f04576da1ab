// The Agent's life: the API host with the gate and the request log, the
// way down on cancel, and a listener that cannot start.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>
#include <httplib.h>

#include "agent/agent.h"
#include "base/file.h"
#include "fake_orchestrator.h"
#include "testsupport.h"

namespace qova::agent {
namespace {

using qova::testing::TempDir;
using testing::FakeOrchestrator;
using testing::FakeStack;

class RunAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = platform::Resolve(dir.path().string());
    ASSERT_TRUE(paths.EnsureDirs());
    port = qova::testing::freePort();
    config::Config cfg = config::Default();
    cfg.Panel.Listen = fmt::format("127.0.0.1:{}", port);
    ASSERT_TRUE(config::Save(paths.ConfigFile(), cfg));
    db = std::move(*store::Store::Open(paths.DBFile()));
    stack_ = std::make_shared<FakeStack>();
    Logger log(
        [this](std::string_view line) {
          std::lock_guard lock(logMu_);
          logged_ += line;
        },
        LogLevel::Debug);
    agent = std::move(*Agent::New(*db, log, cfg, paths, std::make_unique<FakeOrchestrator>(stack_)));
  }

  std::string logText() {
    std::lock_guard lock(logMu_);
    return logged_;
  }

  // Waits until the server answers health (it is served by a thread).
  bool waitReady(httplib::Client& c) {
    for (int i = 0; i < 200; ++i) {
      if (auto r = c.Get("/api/health"); r) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir;
  platform::Paths paths;
  int port = 0;
  std::unique_ptr<store::Store> db;
  std::shared_ptr<FakeStack> stack_;
  std::unique_ptr<Agent> agent;
  std::mutex logMu_;
  std::string logged_;
};

TEST_F(RunAgent, ServesTheGatedAPIAndStopsTheStackOnCancel) {
  Context ctx = Context::background().withCancel();
  auto run = std::async(std::launch::async, [&] { return agent->Run(ctx); });
  httplib::Client c("127.0.0.1", port);
  ASSERT_TRUE(waitReady(c));

  EXPECT_EQ(c.Get("/api/health")->status, 200);
  EXPECT_EQ(c.Get("/api/status")->status, 401);
  httplib::Headers auth = {{"Authorization", "Bearer " + agent->token()}};
  auto status = c.Get("/api/status", auth);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_NE(status->body.find("\"running\": false"), std::string::npos) << status->body;

  EXPECT_EQ(c.Get("/api/sites", auth)->status, 200);
  EXPECT_EQ(c.Get("/api/workers", auth)->status, 200);

  // The stack operations reach the orchestrator.
  EXPECT_EQ(c.Post("/api/dezuv/up", auth, "", "application/json")->status, 200);
  EXPECT_TRUE(stack_->running);

  ctx.cancel();
  auto st = run.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_FALSE(stack_->running);
  auto calls = stack_->takeCalls();
  EXPECT_EQ(calls.back(), "down");
  std::string log = logText();
  EXPECT_NE(log.find("msg=\"control panel listening\" addr=127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(log.find("msg=\"shutting down: stopping managed stack\""), std::string::npos);
  EXPECT_NE(log.find("msg=request method=GET path=/api/status status=401 dur="), std::string::npos) << log;
  EXPECT_NE(log.find("msg=request method=GET path=/api/status status=200 dur="), std::string::npos);
  // The manifest refresher ran once at start and ended with the context.
  EXPECT_EQ(stack_->refreshes.load(), 1);
}

// The log indexer runs with the daemon: a line written before start is in
// the store after its first tick, and the loop has ended when Run returns.
TEST_F(RunAgent, IndexesTheLogFolderWhileRunning) {
  qova::testing::writeText(std::filesystem::path(paths.Log) / "php-error.log", "PHP Warning:  indexed by the daemon\n");
  Context ctx = Context::background().withCancel();
  auto run = std::async(std::launch::async, [&] { return agent->Run(ctx); });
  bool found = false;
  // Readiness wait: the first tick comes two seconds after start.
  for (int i = 0; i < 150 && !found; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto rows = db->SearchLogs({.Q = "indexed by the daemon"});
    found = rows && rows->size() == 1 && (*rows)[0].Level == "warn";
  }
  EXPECT_TRUE(found);
  ctx.cancel();
  EXPECT_TRUE(run.get());
  ASSERT_TRUE(db->Close());
}

TEST_F(RunAgent, StoppingWithNothingRunningStillCallsDown) {
  Context ctx = Context::background().withCancel();
  auto run = std::async(std::launch::async, [&] { return agent->Run(ctx); });
  httplib::Client c("127.0.0.1", port);
  ASSERT_TRUE(waitReady(c));
  ctx.cancel();
  EXPECT_TRUE(run.get());
  EXPECT_EQ(stack_->takeCalls(), std::vector<std::string>{"down"});
  EXPECT_NE(logText().find("shutting down: stopping managed stack"), std::string::npos);
}

// A daemon stop during a start takes the stack down right after it: the
// start must not be answered as a success (the command would exit 0 and
// print a stopped stack).
TEST_F(RunAgent, AStartInterruptedByTheDaemonStopFails) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  stack_->beforeUp = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  Context ctx = Context::background().withCancel();
  auto run = std::async(std::launch::async, [&] { return agent->Run(ctx); });
  httplib::Client c("127.0.0.1", port);
  ASSERT_TRUE(waitReady(c));
  httplib::Headers auth = {{"Authorization", "Bearer " + agent->token()}};
  auto up = std::async(std::launch::async, [&] {
    httplib::Client uc("127.0.0.1", port);
    return uc.Post("/api/dezuv/up", auth, "", "application/json");
  });
  entered.get_future().wait();
  ctx.cancel();
  // The stop has begun once the stack was asked down.
  for (int i = 0; i < 500 && logText().find(std::string(kShuttingDown)) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  release.set_value();
  auto reply = up.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_NE(reply->body.find(kStartInterrupted), std::string::npos) << reply->body;
  EXPECT_TRUE(run.get());
}

// Holds a loopback port until destroyed.
struct HeldPort {
  int fd = -1;
  explicit HeldPort(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ADD_FAILURE() << "cannot hold port " << port;
    }
  }
  ~HeldPort() { ::close(fd); }
};

TEST_F(RunAgent, AFailingListenerStopsAStackThisDaemonRuns) {
  stack_->running = true;
  HeldPort held(port);
  auto st = agent->Run(Context::background());
  ASSERT_FALSE(st);
  EXPECT_FALSE(stack_->running);
  EXPECT_EQ(stack_->takeCalls(), std::vector<std::string>{"down"});
}

TEST_F(RunAgent, AnAddressInUseEndsRunWithTheErrorWithoutWaitingForCancel) {
  // Hold the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  Context ctx = Context::background().withCancel();
  auto st = agent->Run(ctx);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(std::to_string(port)), std::string::npos) << st.error().message();
  EXPECT_NE(logText().find("control panel listening"), std::string::npos);
  // Nothing was running, so nothing was stopped.
  EXPECT_TRUE(stack_->takeCalls().empty());
  EXPECT_FALSE(ctx.done());
}

TEST_F(RunAgent, RequestLogRecordsTheStatusAHandlerSetsOr200) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; }, LogLevel::Debug);
  struct Case {
    int set;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, "status=200"}, {404, "status=404"}}) {
    out.clear();
    auto h = withLogging(
        [&](api::Request&, api::Response& res) {
          if (c.set) res.status = c.set;
          res.body = "x";
        },
        log);
    api::Request req;
    req.method = "POST";
    req.path = "/api/sites";
    req.rawQuery = "a=1";
    api::Response res;
    h(req, res);
    EXPECT_NE(out.find("msg=request method=POST path=/api/sites " + c.want + " dur="), std::string::npos) << out;
  }
  // Without debug level nothing is written.
  out.clear();
  Logger quiet([&](std::string_view line) { out += line; }, LogLevel::Info);
  api::Request req;
  api::Response res;
  withLogging([](api::Request&, api::Response&) {}, quiet)(req, res);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qova::agent
