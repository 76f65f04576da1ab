// A rendered tree served for real: nginx and php-fpm (and Apache for a
// hybrid site) on free ports, workers as www-data. The access lines they
// leave are JSON carrying nginx's request id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/names.h"
#include "engine/renderer.h"
#include "fixture.h"
#include "servers.h"

namespace qova::engine {
namespace {

using nlohmann::json;
using qova::testing::free_port;
using qova::testing::read_text;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::write_text;
using testing::Child;
using testing::make_site;

struct Reply {
  std::string status, body;
};

Reply fetch(int port, const std::string& host, const std::string& path) {
  std::string out = shell("curl -s --path-as-is -H 'Host: " + host + "' -w '\\n%{http_code}' 'http://127.0.0.1:" +
                          std::to_string(port) + path + "'");
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {out, ""};
  return {out.substr(nl + 1), out.substr(0, nl)};
}

// Every line of a JSON-lines log, parsed; a line that is not JSON fails the test.
// Waits (readiness, not timing) until `want` lines are there.
std::vector<json> log_lines(const std::string& path, size_t want) {
  std::vector<json> out;
  for (int attempt = 0; attempt < 100; ++attempt) {
    out.clear();
    std::string text = std::filesystem::exists(path) ? read_text(path) : "";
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

const json* find_uri(const std::vector<json>& lines, const std::string& uri) {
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
    php_ = free_port();
    http_ = free_port();
    apache_ = free_port();
    layout_ = testing::test_layout(dir_.path(), "127.0.0.1:" + std::to_string(php_));
    cfg_ = testing::test_config(http_, free_port(), apache_);
    root_ = (dir_ / "www" / "a").string();
    write_text(root_ + "/index.php", "<?php echo $_SERVER['REQUEST_ID'] ?? $_SERVER['HTTP_X_REQUEST_ID'] ?? 'none';\n");
    write_text(root_ + "/hello.txt", "static hello\n");
    testing::prepare_dirs(layout_);
  }

  TempDir dir_;
  Renderer renderer_;
  int php_ = 0, http_ = 0, apache_ = 0;
  Layout layout_;
  config::Config cfg_;
  std::string root_;
};

TEST_F(LiveTest, NginxAndPHPFPMServeALeanSite) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl");
  layout_.WAF = "block";
  cfg_.Sites = {make_site("a", "lean", {"a.test"}, root_)};
  auto st = renderer_.Apply(cfg_, layout_);
  ASSERT_TRUE(st) << st.error().message();

  Child fpm({"php-fpm8.2", "-F", "-y", layout_.PHPFPMConf("8.2"), "-c", layout_.PHPIni()});
  ASSERT_TRUE(fpm.wait_port(php_)) << read_text(layout_.LogDir + "/php-fpm-8.2.log");
  Child nginx({"nginx", "-p", layout_.NginxPrefix(), "-c", layout_.NginxConf()});
  ASSERT_TRUE(nginx.wait_port(http_)) << read_text(layout_.LogDir + "/nginx-error.log");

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

  auto lines = log_lines(layout_.LogDir + "/nginx-access.log", 4);
  const json* line = find_uri(lines, "/index.php");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ((*line)["request_id"], php.body);
  EXPECT_EQ((*line)["status"], 200);
  EXPECT_EQ((*line)["component"], "nginx");
  EXPECT_EQ((*line)["waf"], "0");
  EXPECT_EQ((*line)["upstream_addr"], "127.0.0.1:" + std::to_string(php_));
  const json* flagged = find_uri(lines, "/x?f=../../etc/passwd");
  ASSERT_NE(flagged, nullptr);
  EXPECT_EQ((*flagged)["waf"], "1");
  EXPECT_EQ((*flagged)["status"], 403);
}

TEST_F(LiveTest, NginxWithoutSitesStillListensAndAnswers404) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "curl");
  ASSERT_TRUE(renderer_.Apply(cfg_, layout_));
  Child nginx({"nginx", "-p", layout_.NginxPrefix(), "-c", layout_.NginxConf()});
  ASSERT_TRUE(nginx.wait_port(http_)) << read_text(layout_.LogDir + "/nginx-error.log");
  EXPECT_EQ(fetch(http_, "any.test", "/").status, "404");
}

// The longest name validation accepts: four labels of 63, 63, 63 and 61.
std::string longest_domain() {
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
  std::string name = longest_domain();
  ASSERT_EQ(name.size(), 253u);
  ASSERT_TRUE(config::CheckDomain(name));
  cfg_.Sites = {make_site("a", "lean", {"a.test", name,
                                        "staging-environment-for-customer-portal.eu-west.example-company.com"},
                          root_)};
  ASSERT_TRUE(renderer_.Apply(cfg_, layout_));
  int status = 0;
  std::string out = shell("nginx -t -p " + layout_.NginxPrefix() + " -c " + layout_.NginxConf() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST_F(LiveTest, UnknownHostGets404BesideASite) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "curl");
  cfg_.Sites = {make_site("a", "lean", {"a.test"}, root_)};
  ASSERT_TRUE(renderer_.Apply(cfg_, layout_));
  Child nginx({"nginx", "-p", layout_.NginxPrefix(), "-c", layout_.NginxConf()});
  ASSERT_TRUE(nginx.wait_port(http_)) << read_text(layout_.LogDir + "/nginx-error.log");
  EXPECT_EQ(fetch(http_, "a.test", "/hello.txt").status, "200");
  EXPECT_EQ(fetch(http_, "removed.test", "/hello.txt").status, "404");
  EXPECT_EQ(fetch(http_, "127.0.0.1", "/hello.txt").status, "404");
}

TEST_F(LiveTest, ApacheBehindNginxWritesJSONForNonASCIIRequests) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "apache2", "php-fpm8.2", "curl");
  cfg_.Sites = {make_site("a", "hybrid", {"a.test"}, root_)};
  auto st = renderer_.Apply(cfg_, layout_);
  ASSERT_TRUE(st) << st.error().message();

  Child fpm({"php-fpm8.2", "-F", "-y", layout_.PHPFPMConf("8.2"), "-c", layout_.PHPIni()});
  ASSERT_TRUE(fpm.wait_port(php_));
  Child apache({"apache2", "-d", layout_.ApacheServerRoot, "-f", layout_.ApacheConf(), "-DFOREGROUND"});
  ASSERT_TRUE(apache.wait_port(apache_)) << read_text(layout_.LogDir + "/apache-error.log");
  Child nginx({"nginx", "-p", layout_.NginxPrefix(), "-c", layout_.NginxConf()});
  ASSERT_TRUE(nginx.wait_port(http_)) << read_text(layout_.LogDir + "/nginx-error.log");

  Reply php = fetch(http_, "a.test", "/index.php");
  EXPECT_EQ(php.status, "200") << php.body;
  EXPECT_THAT(php.body, ::testing::MatchesRegex("[0-9a-f]{32}"));
  Reply dir_index = fetch(http_, "a.test", "/");
  EXPECT_EQ(dir_index.status, "200") << dir_index.body;
  EXPECT_EQ(fetch(http_, "a.test", "/caf%C3%A9").status, "404");
  EXPECT_EQ(fetch(http_, "a.test", "/q%01%22%5C?x=%C3%A9&y=\\").status, "404");
  // Raw UTF-8 bytes in the request line reach Apache unencoded.
  EXPECT_EQ(fetch(http_, "a.test", "/raw\xc3\xa9").status, "404");

  auto apache_lines = log_lines(layout_.LogDir + "/apache-access.log", 5);
  auto nginx_lines = log_lines(layout_.LogDir + "/nginx-access.log", 5);
  const json* a = find_uri(apache_lines, "/caf%C3%A9");
  const json* n = find_uri(nginx_lines, "/caf%C3%A9");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ((*a)["request_id"], (*n)["request_id"]);
  EXPECT_EQ((*a)["component"], "apache");
  EXPECT_EQ((*a)["status"], 404);
  EXPECT_EQ((*a)["host"], "a.test");
  EXPECT_NE(find_uri(apache_lines, "/raw%c3%a9"), nullptr);
  const json* p = find_uri(apache_lines, "/index.php");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((*p)["request_id"], php.body);
}

}  // namespace
}  // namespace qova::engine
