// The indexer over the logs that real nginx, Apache and php-fpm write for a
// hybrid site: one request's lines share its id across both layers, PHP's
// error line gets its level, and rotation, truncation and a restart of the
// indexer neither lose nor repeat a line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "../engine/fixture.h"
#include "../engine/servers.h"
#include "../store/rawdb.h"
#include "engine/renderer.h"
#include "logs/collector.h"

namespace qova::logs {
namespace {

namespace fs = std::filesystem;
using engine::testing::Child;
using qova::testing::fetch;
using qova::testing::freePort;
using qova::testing::readText;
using qova::testing::Reply;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::writeText;
using store::testing::rawQuery;

size_t lineCount(const fs::path& file) {
  if (!fs::exists(file)) return 0;
  std::string text = readText(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Readiness wait (not a timing assertion): the servers write their access
// lines when a request ends, a moment after curl has its answer.
bool waitLines(const fs::path& file, size_t want) {
  for (int i = 0; i < 200; ++i) {
    if (lineCount(file) >= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool waitText(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(file) && readText(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class LiveLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = engine::Renderer::New();
    ASSERT_TRUE(r) << r.error().message();
    renderer_ = std::move(*r);
    php_ = freePort();
    http_ = freePort();
    apache_ = freePort();
    layout_ = engine::testing::testLayout(dir_.path(), "127.0.0.1:" + std::to_string(php_));
    cfg_ = engine::testing::testConfig(http_, freePort(), apache_);
    root_ = (dir_ / "www" / "a").string();
    writeText(root_ + "/index.php", "<?php echo $_SERVER['HTTP_X_REQUEST_ID'] ?? 'none';\n");
    writeText(root_ + "/boom.php", "<?php qova_no_such_function();\n");
    engine::testing::prepareDirs(layout_);
    auto opened = store::Store::Open(db_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }

  void collect(Collector& c) {
    auto st = c.collect();
    ASSERT_TRUE(st) << st.error().message();
  }

  fs::path log(const std::string& name) const { return fs::path(layout_.LogDir) / name; }

  TempDir dir_;
  engine::Renderer renderer_;
  int php_ = 0, http_ = 0, apache_ = 0;
  engine::Layout layout_;
  config::Config cfg_;
  std::string root_;
  std::string db_ = (dir_ / "qova.db").string();
  std::unique_ptr<store::Store> store_;
};

TEST_F(LiveLogsTest, HybridRequestsAcrossLayersRotationAndRestart) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "apache2", "php-fpm8.2", "curl");
  cfg_.Sites = {engine::testing::makeSite("a", "hybrid", {"a.test"}, root_)};
  auto st = renderer_.Apply(cfg_, layout_);
  ASSERT_TRUE(st) << st.error().message();
  Child fpm({"php-fpm8.2", "-F", "-y", layout_.phpfpmConf("8.2"), "-c", layout_.PHPIni()});
  ASSERT_TRUE(fpm.waitPort(php_));
  Child apache({"apache2", "-d", layout_.ApacheServerRoot, "-f", layout_.ApacheConf(), "-DFOREGROUND"});
  ASSERT_TRUE(apache.waitPort(apache_)) << readText(log("apache-error.log"));
  Child nginx({"nginx", "-p", layout_.NginxPrefix(), "-c", layout_.NginxConf()});
  ASSERT_TRUE(nginx.waitPort(http_)) << readText(log("nginx-error.log"));

  Reply php = fetch(http_, "a.test", "/index.php");
  ASSERT_EQ(php.status, "200") << php.body;
  const std::string id = php.body;
  EXPECT_EQ(fetch(http_, "a.test", "/caf%C3%A9").status, "404");
  // A fatal error (its status depends on display_errors).
  (void)fetch(http_, "a.test", "/boom.php");
  ASSERT_TRUE(waitLines(log("nginx-access.log"), 3));
  ASSERT_TRUE(waitLines(log("apache-access.log"), 3));
  ASSERT_TRUE(waitText(log("php-error.log"), "qova_no_such_function"));

  auto collector = Collector::New(*store_, layout_.LogDir, Logger::discard());
  collect(collector);

  // The request's timeline: its nginx and Apache access lines, oldest first.
  auto timeline = store_->RequestTimeline(id);
  ASSERT_TRUE(timeline) << timeline.error().message();
  ASSERT_EQ(timeline->size(), 2u);
  EXPECT_EQ((*timeline)[0].Component, "nginx");
  EXPECT_EQ((*timeline)[1].Component, "apache");
  EXPECT_LT((*timeline)[0].ID, (*timeline)[1].ID);
  const std::regex withOffset(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  for (const auto& e : *timeline) {
    EXPECT_EQ(e.Stream, "access");
    EXPECT_EQ(e.URI, "/index.php");
    EXPECT_EQ(e.Status, 200);
    EXPECT_TRUE(std::regex_match(e.TS, withOffset)) << e.TS;
  }

  // PHP's fatal error by level; the non-ASCII request as the access line it is.
  auto errors = store_->SearchLogs({.Level = "error"});
  ASSERT_TRUE(errors);
  bool phpFatal = false;
  for (const auto& e : *errors) {
    phpFatal |= e.Component == "php" && e.Message.find("qova_no_such_function") != std::string::npos;
  }
  EXPECT_TRUE(phpFatal) << readText(log("php-error.log"));
  auto cafe = store_->SearchLogs({.Q = "caf%C3", .Component = "apache"});
  ASSERT_TRUE(cafe);
  ASSERT_EQ(cafe->size(), 1u);
  EXPECT_EQ((*cafe)[0].Status, 404);
  EXPECT_EQ((*cafe)[0].Message, "");
  // nginx hands Apache the host with the port the client used (not 80).
  EXPECT_EQ((*cafe)[0].Host, "a.test:" + std::to_string(http_));

  // Rotation: the log renamed away, nginx told to reopen, a new request.
  fs::rename(log("nginx-access.log"), log("nginx-access.log.1"));
  std::string out = shell("nginx -p '" + layout_.NginxPrefix() + "' -c '" + layout_.NginxConf() + "' -s reopen 2>&1");
  for (int i = 0; i < 200 && !fs::exists(log("nginx-access.log")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(http_, "a.test", "/index.php?after=rotation").status, "200");
  ASSERT_TRUE(waitLines(log("nginx-access.log"), 3)) << out;
  ASSERT_TRUE(waitLines(log("apache-access.log"), 6));
  collect(collector);
  // Truncation: Apache appends at the new end.
  fs::resize_file(log("apache-access.log"), 0);
  EXPECT_EQ(fetch(http_, "a.test", "/index.php?after=truncation").status, "200");
  ASSERT_TRUE(waitLines(log("apache-access.log"), 1));
  ASSERT_TRUE(waitLines(log("nginx-access.log"), 4));
  collect(collector);
  EXPECT_EQ(rawQuery(db_,
                     "SELECT component, count(*) FROM logs WHERE uri LIKE '/index.php?after=%' "
                     "GROUP BY component ORDER BY component"),
            "apache|4\nnginx|4");

  // A restart of the indexer (a new daemon) stores nothing again.
  std::string before = rawQuery(db_, "SELECT count(*) FROM logs");
  auto restarted = Collector::New(*store_, layout_.LogDir, Logger::discard());
  collect(restarted);
  EXPECT_EQ(rawQuery(db_, "SELECT count(*) FROM logs"), before);
  EXPECT_EQ(rawQuery(db_,
                     "SELECT count(*) FROM (SELECT request_id, component FROM logs WHERE stream = 'access' "
                     "GROUP BY request_id, component HAVING count(*) > 1)"),
            "0");
}

}  // namespace
}  // namespace qova::logs
