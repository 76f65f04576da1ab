// `qova serve` as an operator runs it: files it writes, the API it answers,
// a configuration change over the API, and both ways to end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "store/store.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A connection to the daemon on 127.0.0.1 from the loopback address
// `from`; -1 when it cannot be made. Reads and the connect itself wait at
// most `limit`.
int connectFrom(const char* from, int port, std::chrono::seconds limit = std::chrono::seconds(30)) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What the peer sends until it closes the connection (or the read limit).
std::string readAll(int fd) {
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
  return in;
}

// One reply whose body is delimited by Content-Length.
std::string readReply(int fd) {
  std::string in;
  char c;
  while (!in.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) in += c;
  auto at = in.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
  std::string body(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return in + body.substr(0, got);
}

// The soft and hard open-file limits of a live process.
std::pair<std::string, std::string> openFileLimits(int pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(Serve, WritesTheDefaultConfigurationExactlyOnFirstStart) {
  Daemon d;
  d.start();
  // The default listens on the fixed default port, which may be taken: the
  // file is written before the listener starts either way.
  for (int i = 0; i < 500 && d.output().find("control panel listening") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  d.signal(SIGTERM);
  d.waitExit(std::chrono::seconds(30));

  qova::testing::TempDir ref;
  ASSERT_TRUE(config::Save((ref / "qova.yaml").string(), config::Default()));
  EXPECT_EQ(readFile(d.paths.ConfigFile()).value_or("<missing>"), readFile(ref / "qova.yaml").value());
  EXPECT_EQ(modeOf(d.paths.ConfigFile()), 0600);
  for (const auto& dir : {d.paths.Config, d.paths.Data, d.paths.Log, d.paths.Run, d.paths.Bin}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
}

TEST(Serve, AnswersTheAPIChangesTheConfigurationAndStopsOnSIGTERM) {
  Daemon d;
  ASSERT_NO_FATAL_FAILURE(d.serve(d.config()));

  auto tokenFile = fs::path(d.paths.Data) / "api-token";
  EXPECT_EQ(modeOf(tokenFile), 0600);
  EXPECT_EQ(d.token().size(), 64u);

  auto c = d.client();
  EXPECT_EQ(c.Get("/api/health")->status, 200);
  EXPECT_EQ(c.Get("/api/status")->status, 401);
  httplib::Headers wrong = {{"Authorization", "Bearer " + std::string(64, '0')}};
  EXPECT_EQ(c.Get("/api/status", wrong)->status, 401);
  auto status = c.Get("/api/status", d.auth());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;

  auto added = c.Post("/api/sites", d.auth(), R"({"name": "shop", "domains": ["shop.test"]})", "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 201) << added->body;
  auto saved = config::Load(d.paths.ConfigFile());
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->Sites.size(), 1u);
  EXPECT_EQ(saved->Sites[0].Domains, std::vector<std::string>{"shop.test"});
  EXPECT_TRUE(fs::exists(fs::path(d.paths.WWWDir()) / "shop" / "index.php"));

  // Refused changes answer 400 and leave the file byte for byte.
  const std::string before = readFile(d.paths.ConfigFile()).value();
  struct Refused {
    std::string path, body, error;
  };
  for (const auto& r : std::vector<Refused>{
           {"/api/profile", R"({"profile": "Prod"})", "invalid profile \\\"Prod\\\" (want dev|prod)"},
           {"/api/security/waf", R"({"waf": "strict"})", "security.waf: invalid value"},
           {"/api/sites", R"({"name": "shop"})", "already exists"},
           {"/api/sites", R"({"name": "evil", "root": "/tmp/x;y"})", "root"},
           {"/api/components/use", R"({"component": "mariadb", "version": "11"})", "unknown component"},
       }) {
    SCOPED_TRACE(r.path + " " + r.body);
    auto res = c.Post(r.path, d.auth(), r.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_NE(res->body.find(r.error), std::string::npos) << res->body;
    EXPECT_EQ(readFile(d.paths.ConfigFile()).value(), before);
  }

  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(20)), 0) << d.output();
  EXPECT_NE(d.output().find("shutting down: stopping managed stack"), std::string::npos);

  // The change was audited.
  auto db = store::Store::Open(d.paths.DBFile());
  ASSERT_TRUE(db);
  auto audit = (*db)->ListAudit(10);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].Actor, "api");
  EXPECT_EQ((*audit)[0].Action, "site.add");
  EXPECT_EQ((*audit)[0].Detail, "shop");
}

// Only a missing state database makes a new installation: beside the
// installation's API token and configuration, an emptied one, or one that
// is no database, stops the start with the file named and stays as it is.
TEST(Serve, AStateDatabaseThatIsNotWholeStopsTheStart) {
  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"emptied", "",
       "the file is empty, but api-token lies beside it: the state database of this installation is damaged; "
       "restore it from a backup"},
      {"not a database", std::string(8192, 'x'), "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    d.writeConfig(d.config());
    fs::create_directories(d.paths.Data);
    fs::permissions(d.paths.Data, fs::perms::owner_all);
    const std::string token(64, 'a');
    qova::testing::writeText(fs::path(d.paths.Data) / "api-token", token);
    fs::permissions(fs::path(d.paths.Data) / "api-token", fs::perms::owner_read | fs::perms::owner_write);
    qova::testing::writeText(d.paths.DBFile(), c.content);
    d.start();
    EXPECT_EQ(d.waitExit(std::chrono::seconds(30)), 1) << d.output();
    EXPECT_NE(d.output().find("open sqlite: " + d.paths.DBFile() + ": " + c.want), std::string::npos) << d.output();
    EXPECT_EQ(readFile(d.paths.DBFile()).value_or("<missing>"), c.content);
    EXPECT_EQ(d.token(), token);
  }
}

TEST(Serve, AnAddressInUseFailsTheCommandAtOnce) {
  Daemon d;
  d.writeConfig(d.config());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(d.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  d.start();
  int code = d.waitExit(std::chrono::seconds(20));
  ::close(fd);
  EXPECT_EQ(code, 1) << d.output();
  std::string out = d.output();
  EXPECT_NE(out.find("daemon exited with error"), std::string::npos) << out;
  EXPECT_NE(out.find("\nerror: "), std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(d.port)), std::string::npos) << out;
}

TEST(Serve, VerboseLogsEveryRequest) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    Daemon d;
    d.writeConfig(d.config());
    d.start(verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
    ASSERT_TRUE(d.waitHealth()) << d.output();
    d.client().Get("/api/version", d.auth());
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(std::chrono::seconds(20)), 0);
    bool logged = d.output().find("msg=request method=GET path=/api/version status=200 dur=") != std::string::npos;
    EXPECT_EQ(logged, verbose) << d.output();
  }
}

// The daemon takes every open file its hard limit allows (each connection
// holds one); with both limits equal it keeps them as they are.
TEST(Serve, RaisesItsOpenFileLimitToTheHardLimit) {
  QOVA_REQUIRE_PROGRAMS("prlimit");
  struct Case {
    std::string limits;
    std::pair<std::string, std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"1024:4096", {"4096", "4096"}}, {"1024:1024", {"1024", "1024"}}}) {
    SCOPED_TRACE(c.limits);
    Daemon d;
    d.launcher = {"prlimit", "--nofile=" + c.limits, "--"};
    ASSERT_NO_FATAL_FAILURE(d.serve(d.config()));
    EXPECT_EQ(openFileLimits(d.proc.pid()), c.want);
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(std::chrono::seconds(20)), 0) << d.output();
  }
}

// Eight addresses (127.0.0.2-9) each open as many connections as one
// address may hold (256) and never finish their request heads, against a
// daemon whose soft and hard open-file limits are both 1,024: a ninth
// address (127.0.0.10) is still answered, three times over, while every
// one of those heads is inside the head limit (none has been answered 400
// for running out of it).
TEST(Serve, SlowHeadsFromManyAddressesDoNotStarveANewClient) {
  QOVA_REQUIRE_PROGRAMS("prlimit");
  constexpr int kAddresses = 8;
  constexpr int kPerAddress = 256;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t need = kAddresses * kPerAddress + 256;
  if (own.rlim_cur < need) {
    ASSERT_GE(own.rlim_max, need) << "the hard open-file limit is too low for this test";
    rlimit raised{need, own.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }

  Daemon d;
  d.launcher = {"prlimit", "--nofile=1024:1024", "--"};
  ASSERT_NO_FATAL_FAILURE(d.serve(d.config()));

  const std::string half = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n";
  std::vector<int> slow;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = fmt::format("127.0.0.{}", 2 + a);
    for (int i = 0; i < kPerAddress; ++i) {
      int fd = connectFrom(from.c_str(), d.port, std::chrono::seconds(5));
      if (fd < 0) break;
      sendAll(fd, half);
      slow.push_back(fd);
    }
  }
  EXPECT_EQ(slow.size(), static_cast<size_t>(kAddresses * kPerAddress));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int fd = connectFrom("127.0.0.10", d.port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string got = readAll(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  }
  // The answers came while the attack was whole: a head cut by its limit is
  // answered 400, a connection closed to make room gets nothing.
  size_t timedOut = 0;
  for (int fd : slow) {
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
    if (n > 0) ++timedOut;
  }
  EXPECT_EQ(timedOut, 0u);
  for (int fd : slow) ::close(fd);

  EXPECT_TRUE(d.waitHealth()) << d.output();
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(30)), 0) << d.output();
}

// A request still in progress when the 15-second drain ends (its body
// arrives a byte at a time) is cut off, and the daemon fails: exit status 1
// with the deadline error.
TEST(Serve, ARequestStillRunningAfterTheDrainLimitFailsTheStop) {
  Daemon d;
  ASSERT_NO_FATAL_FAILURE(d.serve(d.config()));
  int fd = connectFrom("127.0.0.1", d.port);
  ASSERT_GE(fd, 0);
  // A first request answered on the connection: the daemon has taken it.
  ASSERT_TRUE(sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(readReply(fd).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(sendAll(fd, fmt::format("POST /api/profile HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {}\r\n"
                                      "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{{",
                                      d.token())));
  d.signal(SIGTERM);
  // Well inside the per-read limit, for as long as the daemon takes it.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && sendAll(fd, " ")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  int code = d.waitExit(std::chrono::seconds(60));
  stop = true;
  trickle.join();
  EXPECT_EQ(readAll(fd), "") << "the cut request got no answer";
  ::close(fd);
  EXPECT_EQ(code, 1) << d.output();
  EXPECT_NE(d.output().find("\nerror: context deadline exceeded\n"), std::string::npos) << d.output();
}

}  // namespace
}  // namespace qova::cli
