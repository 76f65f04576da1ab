// A rendered tree served for real: nginx and php-fpm (and Apache for a
// hybrid site) on free ports, workers as www-data. The access lines they
// leave are JSON carrying nginx's request id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/names.h"
#include "engine/renderer.h"
#include "fixture.h"
#include "servers.h"

namespace qova::engine {
namespace {

using nlohmann::json;
using qova::testing::fetch;
using qova::testing::freePort;
using qova::testing::readText;
using qova::testing::Reply;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::writeText;
using testing::Child;
using testing::makeSite;

// Every line of a JSON-lines log, parsed; a line that is not JSON fails the test.
// Waits (readiness, not timing) until `want` lines are there.
std::vector<json> logLines(const std::string& path, size_t want) {
  std::vector<json> out;
  for (int attempt = 0; attempt < 100; ++attempt) {
    out.clear();
    std::string text = std::filesystem::exists(path) ? readText(path) : "";
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      try {
        out.push_back(json::parse(line));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON: " << line << " (" << e.what() << ")";
      }
    }
    if (out.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return out;
}

const json* findUri(const std::vector<json>& lines, const std::string& uri) {
  for (const auto& l : lines) {
    if (l.value("uri", "") == uri) return &l;
  }
  return nullptr;
}

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Renderer::New();
    ASSERT_TRUE(r) << r.error().message();
    renderer_ = std::move(*r);
    php_ = freePort();
    http_ = freePort();
    apache_ = freePort();
    layout_ = testing::testLayout(dir_.path(), "127.0.0.1:" + std::to_string(php_));
    cfg_ = testing::testConfig(http_, freePort(), apache_);
    root_ = (dir_ / "www" / "a").string();
    writeText(root_ + "/index.php", "<?php echo $_SERVER['REQUEST_ID'] ?? $_SERVER['HTTP_X_REQUEST_ID'] ?? 'none';\n");
    writeText(root_ + "/hello.txt", "static hello\n");
    testing::prepareDirs(layout_);
  }
  // The servers stop in the reverse order of their start, nginx first.
  void TearDown() override {
    while (!servers_.empty()) servers_.pop_back();
  }

  // Starts one server of the rendered layout, which runs until the test
  // ends, and waits for its port; when it does not come up the test fails
  // with the server's own log.
  void serve(const std::vector<std::string>& argv, int port, const std::string& log) {
    servers_.push_back(std::make_unique<Child>(argv));
    ASSERT_TRUE(servers_.back()->waitPort(port)) << readText(layout_.LogDir + "/" + log);
  }
  void serveFpm() {
    serve({"php-fpm8.2", "-F", "-y", layout_.phpfpmConf("8.2"), "-c", layout_.PHPIni()}, php_, "php-fpm-8.2.log");
  }
  void serveNginx(int port) {
    serve({"nginx", "-p", layout_.NginxPrefix(), "-c", layout_.NginxConf()}, port, "nginx-error.log");
  }
  // PHP's FastCGI server, Apache and nginx in front, for hybrid sites.
  void serveHybrid() {
    ASSERT_NO_FATAL_FAILURE(serveFpm());
    ASSERT_NO_FATAL_FAILURE(
        serve({"apache2", "-d", layout_.ApacheServerRoot, "-f", layout_.ApacheConf(), "-DFOREGROUND"}, apache_,
              "apache-error.log"));
    ASSERT_NO_FATAL_FAILURE(serveNginx(http_));
  }

  TempDir dir_;
  Renderer renderer_;
  int php_ = 0, http_ = 0, apache_ = 0;
  Layout layout_;
  config::Config cfg_;
  std::string root_;
  std::vector<std::unique_ptr<Child>> servers_;
};

TEST_F(LiveTest, NginxAndPHPFPMServeALeanSite) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl");
  layout_.WAF = "block";
  cfg_.Sites = {makeSite("a", "lean", {"a.test"}, root_)};
  auto st = renderer_.Apply(cfg_, layout_);
  ASSERT_TRUE(st) << st.error().message();

  ASSERT_NO_FATAL_FAILURE(serveFpm());
  ASSERT_NO_FATAL_FAILURE(serveNginx(http_));

  Reply php = fetch(http_, "a.test", "/index.php");
  EXPECT_EQ(php.status, "200") << php.body;
  EXPECT_THAT(php.body, ::testing::MatchesRegex("[0-9a-f]{32}"));
  Reply file = fetch(http_, "a.test", "/hello.txt");
  EXPECT_EQ(file.status, "200");
  EXPECT_EQ(file.body, "static hello\n");
  Reply probe = fetch(http_, "a.test", "/x?f=../../etc/passwd");
  EXPECT_EQ(probe.status, "403");
  Reply hidden = fetch(http_, "a.test", "/.git/config");
  EXPECT_EQ(hidden.status, "403");
  // What a browser sends for the same payloads: percent-encoded, in any case.
  for (const char* encoded :
       {"/x?q=%3Cscript%3Ealert(1)%3C/script%3E", "/x?f=..%2F..%2Fetc%2Fpasswd", "/x?id=1%20or%20sleep%285%29",
        "/x?q=%3ciframe", "/a%2Fetc%2fpasswd", "/x%3Cscript%3E.txt"}) {
    EXPECT_EQ(fetch(http_, "a.test", encoded).status, "403") << encoded;
  }
  EXPECT_EQ(fetch(http_, "a.test", "/hello.txt?q=100%25%20sure").status, "200");

  // The id in the X-Request-ID response header is the one the access line carries.
  const std::string headers =
      shell("curl -s -o /dev/null -D - -H 'Host: a.test' 'http://127.0.0.1:" + std::to_string(http_) +
            "/hello.txt?traced=1'");
  std::smatch m;
  const std::regex idHeader("X-Request-ID: ([0-9a-f]{32})\r?\n", std::regex::icase);
  ASSERT_TRUE(std::regex_search(headers, m, idHeader)) << headers;
  const std::string headerID = m[1];

  auto lines = logLines(layout_.LogDir + "/nginx-access.log", 12);
  const json* traced = findUri(lines, "/hello.txt?traced=1");
  ASSERT_NE(traced, nullptr);
  EXPECT_EQ((*traced)["request_id"], headerID);
  const json* line = findUri(lines, "/index.php");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ((*line)["request_id"], php.body);
  EXPECT_EQ((*line)["status"], 200);
  EXPECT_EQ((*line)["component"], "nginx");
  EXPECT_EQ((*line)["waf"], "0");
  EXPECT_EQ((*line)["upstream_addr"], "127.0.0.1:" + std::to_string(php_));
  const json* flagged = findUri(lines, "/x?f=../../etc/passwd");
  ASSERT_NE(flagged, nullptr);
  EXPECT_EQ((*flagged)["waf"], "1");
  EXPECT_EQ((*flagged)["status"], 403);
}

TEST_F(LiveTest, NginxWithoutSitesStillListensAndAnswers404) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "curl");
  ASSERT_TRUE(renderer_.Apply(cfg_, layout_));
  ASSERT_NO_FATAL_FAILURE(serveNginx(http_));
  EXPECT_EQ(fetch(http_, "any.test", "/").status, "404");
}

// The longest name validation accepts: four labels of 63, 63, 63 and 61.
std::string longestDomain() {
  std::string out;
  for (size_t len : {63, 63, 63, 61}) {
    if (!out.empty()) out += '.';
    out += std::string(len, 'a' + static_cast<char>(out.size() % 26));
  }
  return out;
}

TEST_F(LiveTest, LongestValidNamePassesNginxTest) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx");
  std::string name = longestDomain();
  ASSERT_EQ(name.size(), 253u);
  ASSERT_TRUE(config::checkDomain(name));
  cfg_.Sites = {makeSite(
      "a", "lean", {"a.test", name, "staging-environment-for-customer-portal.eu-west.example-company.com"}, root_)};
  ASSERT_TRUE(renderer_.Apply(cfg_, layout_));
  int status = 0;
  std::string out = shell("nginx -t -p " + layout_.NginxPrefix() + " -c " + layout_.NginxConf() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST_F(LiveTest, UnknownHostGets404BesideASite) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "curl");
  cfg_.Sites = {makeSite("a", "lean", {"a.test"}, root_)};
  ASSERT_TRUE(renderer_.Apply(cfg_, layout_));
  ASSERT_NO_FATAL_FAILURE(serveNginx(http_));
  EXPECT_EQ(fetch(http_, "a.test", "/hello.txt").status, "200");
  EXPECT_EQ(fetch(http_, "removed.test", "/hello.txt").status, "404");
  EXPECT_EQ(fetch(http_, "127.0.0.1", "/hello.txt").status, "404");
}

TEST_F(LiveTest, ApacheBehindNginxWritesJSONForNonASCIIRequests) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "apache2", "php-fpm8.2", "curl");
  cfg_.Sites = {makeSite("a", "hybrid", {"a.test"}, root_)};
  auto st = renderer_.Apply(cfg_, layout_);
  ASSERT_TRUE(st) << st.error().message();

  ASSERT_NO_FATAL_FAILURE(serveHybrid());

  Reply php = fetch(http_, "a.test", "/index.php");
  EXPECT_EQ(php.status, "200") << php.body;
  EXPECT_THAT(php.body, ::testing::MatchesRegex("[0-9a-f]{32}"));
  Reply dirIndex = fetch(http_, "a.test", "/");
  EXPECT_EQ(dirIndex.status, "200") << dirIndex.body;
  EXPECT_EQ(fetch(http_, "a.test", "/caf%C3%A9").status, "404");
  EXPECT_EQ(fetch(http_, "a.test", "/q%01%22%5C?x=%C3%A9&y=\\").status, "404");
  // Raw UTF-8 bytes in the request line reach Apache unencoded.
  EXPECT_EQ(fetch(http_, "a.test", "/raw\xc3\xa9").status, "404");

  auto apacheLines = logLines(layout_.LogDir + "/apache-access.log", 5);
  auto nginxLines = logLines(layout_.LogDir + "/nginx-access.log", 5);
  const json* a = findUri(apacheLines, "/caf%C3%A9");
  const json* n = findUri(nginxLines, "/caf%C3%A9");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ((*a)["request_id"], (*n)["request_id"]);
  EXPECT_EQ((*a)["component"], "apache");
  EXPECT_EQ((*a)["status"], 404);
  // Apache is handed the host with the port the client used.
  EXPECT_EQ((*a)["host"], "a.test:" + std::to_string(http_));
  EXPECT_NE(findUri(apacheLines, "/raw%c3%a9"), nullptr);
  const json* p = findUri(apacheLines, "/index.php");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((*p)["request_id"], php.body);
}

// What PHP is told of the address the client used, on a lean and on a
// hybrid site on this test's high port: the host with that port, also when
// an absolute-form request names another host than its Host header (the
// request line's host counts, as nginx chose the site by it).
TEST_F(LiveTest, PHPSeesTheHostAndPortTheClientUsed) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "apache2", "php-fpm8.2", "curl");
  const std::string page = "<?php echo $_SERVER['HTTP_HOST'], ' ', $_SERVER['SERVER_PORT'];\n";
  const std::string leanRoot = (dir_ / "www" / "l").string();
  writeText(root_ + "/host.php", page);
  writeText(leanRoot + "/host.php", page);
  cfg_.Sites = {makeSite("a", "hybrid", {"a.test"}, root_), makeSite("l", "lean", {"l.test"}, leanRoot)};
  auto st = renderer_.Apply(cfg_, layout_);
  ASSERT_TRUE(st) << st.error().message();

  ASSERT_NO_FATAL_FAILURE(serveHybrid());

  const std::string port = std::to_string(http_);
  for (const std::string site : {"a.test", "l.test"}) {
    const std::string want = site + ":" + port + " " + port;
    for (const std::string& host : {site, site + ":" + port, site + ":1"}) {
      Reply r = fetch(http_, host, "/host.php");
      EXPECT_EQ(r.status, "200") << host << r.body;
      EXPECT_EQ(r.body, want) << host;
    }
    const std::string absolute = shell("curl -s -H 'Host: other.test' --request-target 'http://" + site + ":" + port +
                                       "/host.php' 'http://127.0.0.1:" + port + "/host.php'");
    EXPECT_EQ(absolute, want) << site;
  }
}

// Tools on loopback answer only the names a browser on this machine (or an
// SSH tunnel) sends, with any port; every other name is refused, so a page
// loaded under a rebound name cannot reach them.
TEST_F(LiveTest, LoopbackToolsAnswerOnlyLoopbackNames) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "curl");
  const int tools = freePort();
  layout_.ToolsListen = "127.0.0.1:" + std::to_string(tools);
  layout_.ToolsRoot = (dir_ / "tools").string();
  writeText(layout_.ToolsRoot + "/hello.txt", "tools\n");
  cfg_.Sites = {makeSite("a", "lean", {"a.test"}, root_)};
  ASSERT_TRUE(renderer_.Apply(cfg_, layout_));
  ASSERT_NO_FATAL_FAILURE(serveNginx(tools));

  for (const std::string& host :
       std::vector<std::string>{"localhost", "127.0.0.1", "[::1]", "LocalHost", "localhost:9445", "127.0.0.1:1",
                                "[::1]:" + std::to_string(tools)}) {
    Reply r = fetch(tools, host, "/hello.txt");
    EXPECT_EQ(r.status, "200") << host;
    EXPECT_EQ(r.body, "tools\n") << host;
  }
  for (const std::string host : {"evil.test", "localhost.evil.test", "x.localhost", "127.0.0.2", "a.test", "[::2]"}) {
    EXPECT_EQ(fetch(tools, host, "/hello.txt").status, "421") << host;
  }
  // The sites' listener is unchanged.
  EXPECT_EQ(fetch(http_, "a.test", "/hello.txt").status, "200");
}

}  // namespace
}  // namespace qova::engine
