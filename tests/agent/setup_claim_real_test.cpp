// A hosted site's code runs on the same machine as the daemon, so coming
// from loopback must not be enough to claim the first administrator
// account: PHP of a real site served by the real stack tries, and fails.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "auth/service.h"
#include "base/text.h"
#include "testsupport.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;

// Posts a setup request to the daemon's API from inside PHP and prints the
// status line, then whether the setup-code file could be read.
constexpr std::string_view kClaim = R"(<?php
$body = json_encode(['username' => 'mallory', 'password' => 'owned by a site', 'setup_code' => '']);
$f = fsockopen('127.0.0.1', PANEL_PORT, $errno, $errstr, 5);
if (!$f) { echo "no connection: $errstr"; exit; }
fwrite($f, "POST /api/auth/setup HTTP/1.1\r\nHost: 127.0.0.1:PANEL_PORT\r\nContent-Type: application/json\r\n" .
           "Content-Length: " . strlen($body) . "\r\nConnection: close\r\n\r\n" . $body);
$reply = stream_get_contents($f);
echo strtok($reply, "\r\n"), "|";
echo @file_get_contents('CODE_FILE') === false ? 'code unreadable' : 'code read';
)";

TEST(SetupClaim, APHPSiteCannotClaimTheFirstAccount) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl");
  TempDir home;
  auto paths = platform::Resolve(home.path().string());
  ASSERT_TRUE(paths.EnsureDirs());
  ::setenv("QOVA_SOURCES", (home.path() / "sources").c_str(), 1);
  config::Config cfg = config::Default();
  const int http_port = qova::testing::free_port();
  const int panel_port = qova::testing::free_port();
  cfg.Server.Listen = fmt::format("127.0.0.1:{}", http_port);
  cfg.Server.HTTPSListen = fmt::format("127.0.0.1:{}", qova::testing::free_port());
  cfg.Server.ApacheLoopbackPort = qova::testing::free_port();
  cfg.Server.PHPFPMLoopbackPort = qova::testing::free_port();
  cfg.Server.ToolsListen = "";
  cfg.Panel.Listen = fmt::format("127.0.0.1:{}", panel_port);
  config::Site site;
  site.Name = "shop";
  site.Domains = {"shop.test"};
  site.Root = (home.path() / "sites" / "shop").string();
  site.Engine = config::EngineLean;
  site.TLS.Mode = config::TLSOff;
  site.Enabled = true;
  cfg.Sites = {site};
  const fs::path code_file = fs::path(paths.Data) / std::string(auth::kSetupCodeFile);
  std::string claim(kClaim);
  claim = replace_all(claim, "PANEL_PORT", std::to_string(panel_port));
  claim = replace_all(claim, "CODE_FILE", code_file.string());
  qova::testing::write_text(fs::path(site.Root) / "claim.php", claim);
  for (const auto& dir : {home.path() / "sites", fs::path(site.Root)}) fs::permissions(dir, fs::perms(0755));
  fs::permissions(fs::path(site.Root) / "claim.php", fs::perms(0644));
  ASSERT_TRUE(config::Save(paths.ConfigFile(), cfg));
  auto db = store::Store::Open(paths.DBFile());
  ASSERT_TRUE(db) << db.error().message();
  std::mutex log_mu;
  std::string logged;
  Logger log([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    logged += line;
  }, LogLevel::Info);
  auto agent = Agent::New(**db, log, cfg, paths);
  ASSERT_TRUE(agent) << agent.error().message();

  Context ctx = Context::background().with_cancel();
  auto run = std::async(std::launch::async, [&] { return (*agent)->Run(ctx); });
  // Ready once the start-up line is out; it names the code's file, never the code.
  auto listening = [&] {
    std::lock_guard lock(log_mu);
    return logged.find(std::string(kListening)) != std::string::npos;
  };
  for (int i = 0; i < 400 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(code_file));
  EXPECT_EQ(fs::status(code_file).permissions() & fs::perms::all, fs::perms(0600));
  const std::string code(trim_space(qova::testing::read_text(code_file)));
  {
    std::lock_guard lock(log_mu);
    EXPECT_NE(logged.find("setup_code_file=" + code_file.string()), std::string::npos) << logged;
    EXPECT_EQ(logged.find(code), std::string::npos);
  }

  auto up = (*agent)->up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  std::string got = qova::testing::shell(
      fmt::format("curl -s --max-time 20 -H 'Host: shop.test' http://127.0.0.1:{}/claim.php", http_port));
  EXPECT_EQ(got, "HTTP/1.1 403 Forbidden|code unreadable");
  auto users = (*db)->UserCount();
  ASSERT_TRUE(users);
  EXPECT_EQ(*users, 0);

  // Whoever can read the file (root here) can set up, and the code is gone then.
  std::string reply = qova::testing::shell(fmt::format(
      "curl -s -o /dev/null -w '%{{http_code}}' -H 'Content-Type: application/json' -d "
      "'{{\"username\":\"admin\",\"password\":\"correct horse\",\"setup_code\":\"{}\"}}' "
      "http://127.0.0.1:{}/api/auth/setup",
      code, panel_port));
  EXPECT_EQ(reply, "201");
  EXPECT_FALSE(fs::exists(code_file));

  (void)(*agent)->down();
  ctx.cancel();
  EXPECT_TRUE(run.get());
}

}  // namespace
}  // namespace qova::agent
