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
  const int httpPort = qova::testing::freePort();
  const int panelPort = qova::testing::freePort();
  cfg.Server.Listen = fmt::format("127.0.0.1:{}", httpPort);
  cfg.Server.HTTPSListen = fmt::format("127.0.0.1:{}", qova::testing::freePort());
  cfg.Server.ApacheLoopbackPort = qova::testing::freePort();
  cfg.Server.PHPFPMLoopbackPort = qova::testing::freePort();
  cfg.Server.ToolsListen = "";
  cfg.Panel.Listen = fmt::format("127.0.0.1:{}", panelPort);
  config::Site site;
  site.Name = "shop";
  site.Domains = {"shop.test"};
  site.Root = (home.path() / "sites" / "shop").string();
  site.Engine = config::kEngineLean;
  site.TLS.Mode = config::kTlsOff;
  site.Enabled = true;
  cfg.Sites = {site};
  const fs::path codeFile = fs::path(paths.Data) / std::string(auth::kSetupCodeFile);
  std::string claim(kClaim);
  claim = replaceAll(claim, "PANEL_PORT", std::to_string(panelPort));
  claim = replaceAll(claim, "CODE_FILE", codeFile.string());
  qova::testing::writeText(fs::path(site.Root) / "claim.php", claim);
  for (const auto& dir : {home.path() / "sites", fs::path(site.Root)}) fs::permissions(dir, fs::perms(0755));
  fs::permissions(fs::path(site.Root) / "claim.php", fs::perms(0644));
  ASSERT_TRUE(config::Save(paths.ConfigFile(), cfg));
  auto db = store::Store::Open(paths.DBFile());
  ASSERT_TRUE(db) << db.error().message();
  std::mutex logMu;
  std::string logged;
  Logger log(
      [&](std::string_view line) {
        std::lock_guard lock(logMu);
        logged += line;
      },
      LogLevel::Info);
  auto agent = Agent::New(**db, log, cfg, paths);
  ASSERT_TRUE(agent) << agent.error().message();

  Context ctx = Context::background().withCancel();
  auto run = std::async(std::launch::async, [&] { return (*agent)->Run(ctx); });
  // Ready once the start-up line is out; it names the code's file, never the code.
  auto listening = [&] {
    std::lock_guard lock(logMu);
    return logged.find(std::string(kListening)) != std::string::npos;
  };
  for (int i = 0; i < 400 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(codeFile));
  EXPECT_EQ(fs::status(codeFile).permissions() & fs::perms::all, fs::perms(0600));
  const std::string code(trimSpace(qova::testing::readText(codeFile)));
  {
    std::lock_guard lock(logMu);
    EXPECT_NE(logged.find("setup_code_file=" + codeFile.string()), std::string::npos) << logged;
    EXPECT_EQ(logged.find(code), std::string::npos);
  }

  auto up = (*agent)->up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  std::string got = qova::testing::shell(
      fmt::format("curl -s --max-time 20 -H 'Host: shop.test' http://127.0.0.1:{}/claim.php", httpPort));
  EXPECT_EQ(got, "HTTP/1.1 403 Forbidden|code unreadable");
  auto users = (*db)->UserCount();
  ASSERT_TRUE(users);
  EXPECT_EQ(*users, 0);

  // Whoever can read the file (root here) can set up, and the code is gone then.
  std::string reply = qova::testing::shell(
      fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -H 'Content-Type: application/json' -d "
                  "'{{\"username\":\"admin\",\"password\":\"correct horse\",\"setup_code\":\"{}\"}}' "
                  "http://127.0.0.1:{}/api/auth/setup",
                  code, panelPort));
  EXPECT_EQ(reply, "201");
  EXPECT_FALSE(fs::exists(codeFile));

  (void)(*agent)->down();
  ctx.cancel();
  EXPECT_TRUE(run.get());
}

}  // namespace
}  // namespace qova::agent
