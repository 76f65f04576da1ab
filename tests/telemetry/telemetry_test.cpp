// The report document, the instance identifier, the collector-address rule
// and one delivery to a local collector.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "collector.h"
#include "telemetry/telemetry.h"
#include "testsupport.h"

namespace qova::telemetry {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;

const buildinfo::Info kBuild{"1.2.3", "abc", "2026-01-01T00:00:00Z", "g++", "linux", "amd64"};

config::Site site(std::string name, std::string engine, std::string tls, bool enabled = true) {
  config::Site s;
  s.Name = std::move(name);
  s.Domains = {s.Name + ".example.com"};
  s.Root = "/srv/secret/" + s.Name;
  s.Engine = config::EngineMode(engine);
  s.TLS.Mode = config::TLSMode(tls);
  s.Enabled = enabled;
  return s;
}

SystemTime at(std::string_view text) { return *parseRfc3339(text); }

TEST(Report, DocumentByteForByte) {
  config::Config cfg = config::Default();
  cfg.Profile = config::Profile("");
  cfg.Security.WAF = "";
  cfg.Redis.Enabled = true;
  cfg.Database.Enabled = true;
  config::Site shop = site("shop", "hybrid", "acme");
  shop.PHPVersion = "8.3";
  shop.DBEngine = "postgres";
  config::Site app = site("app", "proxy", "selfsigned");
  app.App = config::AppSpec{};
  app.App->Command = {"python3", "app.py"};
  app.App->Port = 8001;
  app.App->Runtime = "python";
  cfg.Sites = {shop, site("off", "lean", "off", false), app};
  cfg.Workers.resize(1);  // a disabled worker counts too
  cfg.Cron.resize(2);
  auto r = Build("0123456789abcdef0123456789abcdef", {{"nginx", "1.26.2"}, {"php", "8.3.1"}}, cfg, kBuild,
                 at("2026-12-17T08:00:00.120Z"));
  const std::string engines = cfg.Database.EnabledEngines().empty() ? "" : R"("db_engines":["postgres"],)";
  EXPECT_EQ(encode(r),
            R"({"schema":"qova.telemetry.v1","instance_id":"0123456789abcdef0123456789abcdef","qova_version":"1.2.3",)"
            R"("os":"linux","arch":"amd64","profile":"dev","sent_at":"2026-12-17T08:00:00.12Z",)"
            R"("components":[{"name":"nginx","version":"1.26.2"},{"name":"php","version":"8.3.1"}],)" +
                engines +
                R"("features":{"redis":true,"mail":false,"waf":"off","tls_acme":true},"site_count":2,)"
                R"("worker_count":1,"cron_count":2,"sites":[{"engine":"hybrid","db_engine":"postgres",)"
                R"("php_version":"8.3","tls":"acme"},{"engine":"proxy","app_runtime":"python","tls":"selfsigned"}]})");
  // Nothing that names the installation.
  for (const char* secret : {"shop", "example.com", "/srv", "8001"}) {
    EXPECT_EQ(encode(r).find(secret), std::string::npos) << secret;
  }
}

TEST(Report, EmptyListsAreLeftOutAndWholeSecondsHaveNoFraction) {
  config::Config cfg = config::Default();
  cfg.Sites = {site("a", "lean", "selfsigned")};
  auto r = Build("id", {}, cfg, kBuild, at("2026-12-17T08:00:00Z"));
  EXPECT_EQ(
      encode(r),
      R"({"schema":"qova.telemetry.v1","instance_id":"id","qova_version":"1.2.3","os":"linux","arch":"amd64",)"
      R"("profile":"dev","sent_at":"2026-12-17T08:00:00Z","features":{"redis":false,"mail":false,"waf":"off",)"
      R"("tls_acme":false},"site_count":1,"worker_count":0,"cron_count":0,"sites":[{"engine":"lean","tls":"selfsigned"}]})");
}

TEST(InstanceID, MadeOnceKeptAndReset) {
  TempDir dir;
  const std::string data = (dir.path() / "new" / "data").string();
  EXPECT_EQ(PeekID(data), "");
  auto id = InstanceID(data);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  const fs::path file = fs::path(data) / "instance-id";
  EXPECT_EQ(readFile(file).value_or(""), *id + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(PeekID(data), *id);
  EXPECT_EQ(InstanceID(data).value_or(""), *id);

  auto fresh = ResetID(data);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *id);
  EXPECT_EQ(PeekID(data), *fresh);

  // Only white space counts as none.
  qova::testing::writeText(file, " \n\t\n");
  EXPECT_EQ(PeekID(data), "");
  auto again = InstanceID(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 32u);
  EXPECT_EQ(PeekID(data), *again);
}

TEST(Collector, OnlyHTTPSLeavesTheMachine) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://collect.example.com/v1/report", true},
      {"http://127.0.0.1:8080/v1/report", true},
      {"http://localhost/v1", true},
      {"http://[::1]:9/x", true},
      {"http://127.0.0.1@evil.example.com/", false},
      {"http://localhost:1@collect.example.com/", false},
      {"http://[::1]:1@collect.example.com/", false},
      {"HTTP://127.0.0.1/v1", true},
      {"http://collect.example.com:1@127.0.0.1/", true},
      {"http://collect.example.com/v1/report", false},
      {"http://10.0.0.1/v1", false},
      {"ftp://collect.example.com/", false},
      {"file:///etc/passwd", false},
      {"collect.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkCollector(c.url).has_value(), c.ok) << c.url;
  EXPECT_EQ(checkCollector("http://10.0.0.1/v1").error().message(),
            "refusing collector address \"http://10.0.0.1/v1\": reports are sent over https only (plain http only "
            "to a loopback collector)");
}

TEST(Post, SendsTheBodyWithItsHeadersAndReturnsTheStatus) {
  qova::testing::Collector collector;
  for (int status : {204, 200, 400, 500}) {
    collector.answer(status);
    auto got = post(Context::background(), collector.url(), R"({"a":1})", "qova/1.2.3");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, status);
  }
  auto rec = collector.received();
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[0].path, "/v1/report");
  EXPECT_EQ(rec[0].body, R"({"a":1})");
  EXPECT_EQ(rec[0].contentType, "application/json");
  EXPECT_EQ(rec[0].userAgent, "qova/1.2.3");
}

TEST(Post, FailuresAreErrors) {
  // Nothing listens there.
  auto refused = post(Context::background(), "http://127.0.0.1:" + std::to_string(qova::testing::freePort()) + "/",
                      "{}", "qova/x");
  EXPECT_FALSE(refused);
  auto plain = post(Context::background(), "http://192.0.2.1/", "{}", "qova/x");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is(ErrorKind::Invalid));
  Context gone = Context::background().withCancel();
  gone.cancel();
  qova::testing::Collector collector;
  EXPECT_FALSE(post(gone, collector.url(), "{}", "qova/x"));
  EXPECT_TRUE(collector.received().empty());
}

// A collector that takes the connection but never answers: the attempt ends
// at its time limit as a failure, not a wait without end. The caller's limit
// (1 s) stands in for the 10 s one, which bounds it the same way.
TEST(Post, ACollectorThatNeverAnswersFailsAtTheTimeLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // the kernel completes the handshake; nobody reads
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/report";
  const auto start = std::chrono::steady_clock::now();
  auto got = post(Context::background().withTimeout(std::chrono::seconds(1)), url, "{}", "qova/x");
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Timeout)) << got.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qova::telemetry
