// The HTTP transport: a thread per connection, bodies without a length,
// the body limit, detached operations and the draining stop.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"

namespace qova::api::testing {
namespace {

// Connects to the server on 127.0.0.1; `from` is the loopback address the
// connection comes from (the kernel's choice when empty).
int connectTo(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A generous bound so a server that waits where it should answer fails
  // the test instead of hanging it.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads one response whose body is delimited by Content-Length.
std::string readResponse(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    auto head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      auto cl = in.find("Content-Length: ");
      size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= head + 4 + length) return in;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
}

void sendAll(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

TEST(ApiTransport, IdleKeepAliveConnectionsDoNotStarveRequests) {
  TestServer srv;
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    int fd = connectTo(srv.port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      // Half have finished one request and stay open for the next one.
      sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
      ASSERT_NE(readResponse(fd).find(" 200 "), std::string::npos);
    }
    idle.push_back(fd);
  }
  auto r = srv.call("GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  for (int fd : idle) ::close(fd);
}

TEST(ApiTransport, PostWithoutContentLengthIsAnsweredAtOnce) {
  std::atomic<int> downs{0};
  ServerOptions options;
  options.headerTimeout = std::chrono::seconds(120);
  TestServer srv(
      [&](Deps& d) {
        d.Down = [&]() -> qova::Status {
          ++downs;
          return {};
        };
        d.Status = [] { return wire::Report{}; };
        d.SetProfile = [](std::string) -> qova::Status { return {}; };
      },
      options);
  int fd = connectTo(srv.port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST /api/dezuv/down HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
  auto reply = readResponse(fd);
  EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  // The connection is still usable: a body-decoding route without a body.
  sendAll(fd, "POST /api/profile HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
  reply = readResponse(fd);
  EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;
  EXPECT_NE(reply.find("end of input"), std::string::npos) << reply;
  ::close(fd);
  EXPECT_EQ(downs.load(), 1);
}

TEST(ApiTransport, ChunkedBodyIsRead) {
  std::string got;
  TestServer srv([&](Deps& d) {
    d.SetProfile = [&](std::string p) -> qova::Status {
      got = p;
      return {};
    };
  });
  const std::string body = R"({"profile":"prod"})";
  auto r = rawExchange(srv.port(),
                       "POST /api/profile HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                       "Authorization: Bearer " +
                           kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(got, "prod");
}

TEST(ApiTransport, BodyLimit) {
  ServerOptions options;
  options.maxBody = 1024;
  bool called = false;
  TestServer srv(
      [&](Deps& d) {
        d.SetProfile = [&](std::string) -> qova::Status {
          called = true;
          return {};
        };
      },
      options);
  auto r = srv.callToken("POST", "/api/profile", R"({"profile":")" + std::string(2048, 'x') + "\"}");
  EXPECT_EQ(r.status, 413);
  EXPECT_FALSE(called);
}

// The whole head must arrive within the head limit: a client that sends
// one header line at a time, each well inside the per-read limit, is cut.
TEST(ApiTransport, ASlowHeadIsCutAtTheHeadLimit) {
  ServerOptions options;
  options.headerTimeout = std::chrono::seconds(1);
  TestServer srv({}, options);
  int fd = connectTo(srv.port());
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n");
  std::string got;
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {  // up to 5 s of trickling
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    sendAll(fd, fmt::format("X-Slow-{}: y\r\n", i));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      got = readResponse(fd);
      answered = true;
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(answered);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  // A client that sends its head at once is served as before.
  EXPECT_EQ(srv.call("GET", "/api/health").status, 200);
}

size_t openFiles() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// 1,200 connections from 127.0.0.1 that never finish their heads, under an
// open-file limit with room for the test's own sockets and the cap but not
// for a server that keeps every one: another address (127.0.0.2) is still
// answered at once, the cap is reported once, and the server holds at most
// the cap of the attacker's connections.
TEST(ApiTransport, SlowConnectionsFromOneClientDoNotStarveOthers) {
  constexpr size_t kCap = 64;
  constexpr int kSlow = 1200;
  std::mutex mu;
  std::vector<std::string> reported;
  ServerOptions options;
  // Far beyond the test, so that no head limit ends the attack early.
  options.headerTimeout = std::chrono::seconds(120);
  options.maxConnectionsPerClient = kCap;
  options.onClientCap = [&](const std::string& client, size_t cap) {
    std::lock_guard lock(mu);
    reported.push_back(fmt::format("{} {}", client, cap));
  };
  TestServer srv({}, options);

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const size_t base = openFiles();
  rlimit tight = before;
  tight.rlim_cur = base + kSlow + kCap + 100;
  ASSERT_LE(tight.rlim_cur, before.rlim_max) << "the hard open-file limit is too low for this test";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = connectTo(srv.port());
    if (fd < 0) break;
    sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n");
    slow.push_back(fd);
  }
  EXPECT_EQ(slow.size(), static_cast<size_t>(kSlow));

  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    int fd = connectTo(srv.port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string got = readResponse(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // The server side of the attack: at most the cap once the refusals made
  // so far have closed their sockets.
  const size_t bound = base + slow.size() + kCap + 4;
  for (int i = 0; i < 500 && openFiles() > bound; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(openFiles(), bound);

  for (int fd : slow) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(reported, std::vector<std::string>{fmt::format("127.0.0.1 {}", kCap)});
}

// At the cap on open connections a new client makes room by closing the
// oldest connection that is not working on a request (an unfinished head
// or an idle keep-alive); connections answering a request are never
// closed, and when only such are open the new one is closed instead.
TEST(ApiTransport, AtTheConnectionCapTheOldestIdleOrSlowConnectionMakesRoom) {
  enum Kind { SlowHead, IdleKeepAlive, Busy };
  struct Case {
    std::string name;
    std::vector<Kind> open;  // oldest first
    int closed;              // the one closed to make room; -1: none, the new client is refused
  };
  const std::vector<Case> cases = {
      {"slow heads", std::vector<Kind>(8, SlowHead), 0},
      {"idle keep-alives", std::vector<Kind>(8, IdleKeepAlive), 0},
      {"busy ones first", {Busy, Busy, Busy, SlowHead, IdleKeepAlive, SlowHead, IdleKeepAlive, SlowHead}, 3},
      {"all busy", std::vector<Kind>(8, Busy), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> entered{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ServerOptions options;
    options.headerTimeout = std::chrono::seconds(120);
    options.maxConnections = c.open.size();
    auto srv = std::make_unique<TestServer>(
        [&](Deps& d) {
          d.Status = [&entered, released] {
            ++entered;
            released.wait();
            return wire::Report{};
          };
        },
        options);
    std::vector<int> fds;
    int busy = 0;
    for (Kind k : c.open) {
      int fd = connectTo(srv->port());
      ASSERT_GE(fd, 0);
      switch (k) {
        case SlowHead:
          sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n");
          break;
        case IdleKeepAlive:
          sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
          ASSERT_NE(readResponse(fd).find(" 200 "), std::string::npos);
          break;
        case Busy:
          sendAll(fd, "GET /api/status HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
          ++busy;
          for (int i = 0; i < 3000 && entered < busy; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ASSERT_EQ(entered.load(), busy);
          break;
      }
      fds.push_back(fd);
    }

    int fd = connectTo(srv->port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string got = readResponse(fd);
    ::close(fd);
    if (c.closed < 0) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
      char b;
      EXPECT_EQ(::recv(fds[c.closed], &b, 1, 0), 0) << "closed without an answer";
    }
    for (int i = 0; i < static_cast<int>(fds.size()); ++i) {
      if (i == c.closed) continue;
      char b;
      EXPECT_EQ(::recv(fds[i], &b, 1, MSG_DONTWAIT), -1) << "connection " << i << " is still open";
    }
    release.set_value();
    for (int f : fds) ::close(f);
    srv.reset();
  }
}

TEST(ApiTransport, MalformedEscapeInPath) {
  TestServer srv;
  auto r = srv.callToken("GET", "/api/sites/%zz");
  EXPECT_EQ(r.status, 400);
}

// The start runs to its end under its own deadline even when the client
// hangs up, and a stop waits for it within the drain deadline.
TEST(ApiTransport, DetachedOperationSurvivesDisconnectAndStopDrains) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> cancelledAtEnd{true};
  std::atomic<bool> finished{false};
  auto srv = std::make_unique<TestServer>([&](Deps& d) {
    d.Up = [&, releaseFuture](Context ctx) -> qova::Status {
      entered.set_value();
      releaseFuture.wait();
      cancelledAtEnd = ctx.done();
      finished = true;
      return {};
    };
  });
  int fd = connectTo(srv->port());
  sendAll(fd, "POST /api/dezuv/up HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken +
                  "\r\nContent-Length: 0\r\n\r\n");
  entered.get_future().wait();
  ::close(fd);  // the client goes away

  // The stop drains for its deadline and returns although the start still
  // runs.
  srv.reset();
  EXPECT_FALSE(finished.load());
  release.set_value();
  // The start was not cancelled by the disconnect; it may finish after the
  // server object is gone, on its own thread.
  for (int i = 0; i < 3000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(cancelledAtEnd.load());
}

TEST(ApiTransport, StopRefusesNewConnections) {
  Router router;
  router.handle("GET", "/x", [](Request&, Response& res) { res.body = "x"; });
  Server server([&](Request& req, Response& res) { router.serve(req, res); });
  auto port = server.bind("127.0.0.1:0");
  ASSERT_TRUE(port);
  std::thread serving([&] { EXPECT_TRUE(server.serve()); });
  auto r = rawExchange(*port, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.body, "x");
  EXPECT_TRUE(server.shutdown(std::chrono::seconds(5)));
  serving.join();
  EXPECT_LT(connectTo(*port), 0);
}

TEST(ApiTransport, BindErrors) {
  Server server([](Request&, Response&) {});
  EXPECT_FALSE(server.bind("no-port"));
  EXPECT_FALSE(server.bind("127.0.0.1:99999"));
  Server first([](Request&, Response&) {});
  auto port = first.bind("127.0.0.1:0");
  ASSERT_TRUE(port);
  Server second([](Request&, Response&) {});
  EXPECT_FALSE(second.bind("127.0.0.1:" + std::to_string(*port)));
  EXPECT_FALSE(Server([](Request&, Response&) {}).serve());  // never bound
}

}  // namespace
}  // namespace qova::api::testing
