// Health waits: success, time-out, early exit, someone else's listener, and
// the addresses that are dialled.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"
#include "supervisor/health.h"
#include "testsupport.h"

namespace qova::supervisor {
namespace {

using namespace testing;
using qova::testing::freePort;
using qova::testing::TempDir;

// A wildcard is an address to bind, not one to dial. An empty host counts as the IPv4 wildcard,
// and anything else, even text without a port, comes back unchanged.
TEST(SupervisorDialAddr, WildcardsGoToTheLoopbackOfTheirFamily) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0.0.0.0:80", "127.0.0.1:80"}, {":8080", "127.0.0.1:8080"},
      {"[::]:443", "[::1]:443"},      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[::1]:9000", "[::1]:9000"},   {"localhost:5432", "localhost:5432"},
      {"no-port", "no-port"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialAddr(c.in), c.want) << c.in;
}

TEST(SupervisorHealth, ListenerThatOpensLateIsHealthy) {
  TempDir dir;
  Supervisor s(Logger::discard(), dir / "logs");
  int port = freePort();
  // The child waits 400 ms before it opens its socket, so the first dials are refused and the
  // start has to keep trying.
  s.Register(listenerSpec("web", port, {"--delay-ms", "400"}));
  ASSERT_TRUE(s.Start("web")) << "health wait should see the late listener";
  EXPECT_EQ(row(s, "web").State, kRunning);
  // The start returns only once the port accepts.
  EXPECT_TRUE(accepting("127.0.0.1:" + std::to_string(port)));
  s.StopAll();
}

TEST(SupervisorHealth, IPv6WildcardIsCheckedOnIPv6Loopback) {
  TempDir dir;
  Supervisor s(Logger::discard(), dir / "logs");
  int port = freePort();
  Spec spec = listenerSpec("v6", port);
  spec.Args[0] = "::1";  // an IPv6-only listener
  spec.HealthAddr = "[::]:" + std::to_string(port);
  spec.StartTimeout = std::chrono::seconds(3);
  s.Register(spec);
  auto st = s.Start("v6");
  ASSERT_TRUE(st) << st.error().message();
  s.StopAll();
}

TEST(SupervisorHealth, TimeOutStopsTheProcess) {
  TempDir dir;
  LogCapture log;
  Supervisor s(log.logger(), dir / "logs");
  int port = freePort();
  // The child never listens and lives far longer than the one-second limit, so the time-out must
  // end the wait, not an exit.
  Spec spec = shellSpec("deaf", "sleep 30");
  spec.HealthAddr = "127.0.0.1:" + std::to_string(port);
  spec.StartTimeout = std::chrono::seconds(1);
  s.Register(spec);
  auto st = s.Start("deaf");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "deaf not healthy on 127.0.0.1:" + std::to_string(port) + " within 1s");
  // The state is stopped, not failed, because the supervisor ended the child itself; the single
  // "stopping component" record confirms it.
  EXPECT_EQ(row(s, "deaf").State, kStopped);
  EXPECT_EQ(log.count("stopping component", "deaf"), 1);
}

TEST(SupervisorHealth, ExitDuringTheWaitIsFailed) {
  TempDir dir;
  Supervisor s(Logger::discard(), dir / "logs");
  // The short sleep lets the child get through its launch and quit while its health is still being
  // polled. The start error names only the early exit; the exit status shows up in the row.
  Spec spec = shellSpec("quitter", "sleep 0.2; exit 7");
  spec.HealthAddr = "127.0.0.1:" + std::to_string(freePort());
  s.Register(spec);
  auto st = s.Start("quitter");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "quitter exited before becoming healthy");
  auto r = row(s, "quitter");
  EXPECT_EQ(r.State, kFailed);
  EXPECT_EQ(r.Err, "exit status 7");
}

// Holds a listening socket on 127.0.0.1:port for the test's lifetime.
class ForeignListener {
 public:
  // Errors are not reported here but end up in ok(), which a test must check first: without the
  // listener, the refusal it expects would have no cause.
  explicit ForeignListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() leaves fd_ at -1, so bind fails as well and ok_ turns false without a
    // check of its own.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~ForeignListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(SupervisorHealth, PortTakenBySomeoneElseIsRefused) {
  TempDir dir;
  LogCapture log;
  Supervisor s(log.logger(), dir / "logs");
  int port = freePort();
  // Held until the test ends, so the port stays taken in both rounds.
  ForeignListener other(port);
  ASSERT_TRUE(other.ok());

  // Our child would fail to bind and exit, or (as here) never listen at all:
  // either way the foreign listener must not make it look healthy.
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    Spec spec = shellSpec("web", "sleep 30");
    spec.HealthAddr = std::string(host) + ":" + std::to_string(port);
    s.Register(spec);
    auto st = s.Start("web");
    ASSERT_FALSE(st) << host;
    EXPECT_EQ(st.error().message(), "start web: port " + spec.HealthAddr + " already in use by another process");
    EXPECT_EQ(row(s, "web").State, kFailed);
  }
  // No name is given, so this counts the records of both rounds: a refused start must never be
  // logged as started.
  EXPECT_EQ(log.count("component started"), 0);
}

}  // namespace
}  // namespace qova::supervisor
