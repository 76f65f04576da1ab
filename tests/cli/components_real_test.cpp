// Component updates for real: a daemon that trusts the test key adopts a
// manifest signed with it, served by a local HTTP server, that offers
// Debian's nginx four ways: as the system program, as an archive of the
// same binary (a good build), as an archive whose nginx is a wrapper that
// passes the configuration test but never starts (a broken build), and as
// the good archive without a digest, in the offline sources folder. A
// running site is served throughout the updates, the automatic switch back
// and the rollback.
#include <gtest/gtest.h>

#include "capture.h"
#include "client/types.h"
#include "components/digest.h"
#include "daemon_fixture.h"
#include "file_server.h"

namespace qova::cli::testing {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::writeText;

constexpr std::string_view kGood = "2.0.1";
constexpr std::string_view kBroken = "2.0.2";
constexpr std::string_view kOffline = "2.0.3";

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string loopback() { return fmt::format("127.0.0.1:{}", qova::testing::freePort()); }

// Packs Debian's nginx with the two files our configuration takes from its
// folder into nginx/{sbin,conf}; a broken build runs the binary with a
// directive nginx does not know, except for the configuration test.
fs::path packNginx(const fs::path& dir, const std::string& name, bool broken) {
  const fs::path stage = dir / ("stage-" + name);
  fs::create_directories(stage / "nginx" / "sbin");
  fs::create_directories(stage / "nginx" / "conf");
  for (const char* f : {"mime.types", "fastcgi_params"}) {
    fs::copy_file(fs::path("/etc/nginx") / f, stage / "nginx" / "conf" / f);
  }
  const fs::path sbin = stage / "nginx" / "sbin";
  if (broken) {
    fs::copy_file("/usr/sbin/nginx", sbin / "nginx.real");
    writeText(sbin / "nginx",
              "#!/bin/sh\n"
              "real=\"$(dirname \"$0\")/nginx.real\"\n"
              "[ \"$1\" = -t ] && exec \"$real\" \"$@\"\n"
              "exec \"$real\" \"$@\" -g 'no_such_directive on;'\n");
    fs::permissions(sbin / "nginx", fs::perms(0755));
  } else {
    fs::copy_file("/usr/sbin/nginx", sbin / "nginx");
  }
  const fs::path archive = dir / "dist" / (name + ".tgz");
  fs::create_directories(archive.parent_path());
  int status = -1;
  std::string out = shell("tar -C " + q(stage) + " -czf " + q(archive) + " nginx 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return archive;
}

client::Json nginxEntry(std::string_view version, std::string_view channel, const fs::path& archive,
                        const std::string& url) {
  auto digest = components::sha256File(archive.string());
  EXPECT_TRUE(digest) << digest.error().message();
  return {{"component", "nginx"},
          {"version", version},
          {"os", "linux"},
          {"arch", "amd64"},
          {"channels", {channel}},
          {"url", url},
          {"sha256", digest.value_or("")},
          {"archive", "tgz"},
          {"strip_prefix", "nginx/"},
          {"exe", "sbin/nginx"},
          {"license", "BSD-2-Clause"}};
}

TEST(ComponentsReal, UpdateSwitchBackAndRollback) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl", "tar", "sqlite3");
  TempDir work;
  FileServer server(work / "dist");
  const fs::path good = packNginx(work.path(), "nginx-good", false);
  const fs::path broken = packNginx(work.path(), "nginx-broken", true);
  client::Json offline = nginxEntry(kOffline, "offline", good, server.url("/nginx-offline.tgz"));
  offline.erase("sha256");
  offline["source"] = "nginx-offline.tgz";
  client::Json manifest = {{"artifacts",
                            {offline,
                             nginxEntry(kBroken, "next", broken, server.url("/nginx-broken.tgz")),
                             nginxEntry(kGood, "latest", good, server.url("/nginx-good.tgz")),
                             {{"component", "nginx"},
                              {"version", "system"},
                              {"os", "linux"},
                              {"arch", "amd64"},
                              {"channels", {"lts"}},
                              {"delivery", "system"},
                              {"system_bins", {"/usr/sbin/nginx"}},
                              {"system_conf_dir", "/etc/nginx"}},
                             {{"component", "php"},
                              {"version", "system"},
                              {"os", "linux"},
                              {"arch", "amd64"},
                              {"channels", {"latest"}},
                              {"delivery", "system"},
                              {"system_bins", {"/usr/sbin/php-fpm8.2"}}}}}};
  writeText(work / "dist" / "manifest.json", manifest.dump(2));
  auto signedManifest = execute({"release", "sign", "--key-file", std::string(QOVA_TEST_DATA) + "/release-test.key",
                                 (work / "dist" / "manifest.json").string()});
  ASSERT_EQ(signedManifest.code, 0) << signedManifest.err;

  Daemon d;
  d.program = qova::testing::buildDir() / "qova_testkey";
  config::Config cfg = d.stackConfig();
  const std::string http = cfg.Server.Listen;
  cfg.Server.ToolsListen = loopback();
  cfg.Server.NginxVersion = "lts";
  cfg.Components.ManifestURL = server.url("/manifest.json");
  ASSERT_NO_FATAL_FAILURE(d.serve(cfg));

  // The check refreshes the manifest: the signed one is adopted.
  auto r = d.run({"components", "check"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = d.run({"components", "available"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_NE(r.out.find(std::string(kBroken)), std::string::npos) << r.out << d.output();

  const fs::path root = d.home / "demo";
  writeText(root / "index.php", "<?php echo 'demo says ' . (6 * 7);\n");
  r = d.run({"site", "add", "demo", "--domain", "demo.test", "--engine", "lean", "--root", root.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  r = d.run({"up"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();

  auto page = [&] { return shell("curl -s -m 5 -H 'Host: demo.test' http://" + http + "/index.php"); };
  // The executable of the running nginx master, from its pid in the status.
  auto nginxExe = [&]() -> std::string {
    auto s = d.run({"status", "--json"});
    if (s.code != 0) return "status: " + s.err;
    const client::Json status = client::Json::parse(s.out);
    for (const auto& c : status["components"]) {
      if (c["name"] != "nginx") continue;
      if (c["state"] != "running") return "nginx " + c["state"].get<std::string>();
      std::error_code ec;
      return fs::read_symlink(fmt::format("/proc/{}/exe", c["pid"].get<int64_t>()), ec).string();
    }
    return "no nginx";
  };
  auto rollbackRow = [&] {
    return shell("sqlite3 -readonly " + q(d.paths.DBFile()) +
                 " \"SELECT selector || '|' || version FROM rollback WHERE component = 'nginx'\"");
  };
  auto selector = [&] {
    auto loaded = config::Load(d.paths.ConfigFile());
    return loaded ? loaded->Server.NginxVersion : loaded.error().message();
  };
  const std::string installed = (fs::path(d.paths.Bin) / "nginx").string();
  EXPECT_EQ(page(), "demo says 42");
  EXPECT_EQ(nginxExe(), "/usr/sbin/nginx");

  // A good build: installed side by side, selected by its exact version and
  // serving; the record keeps what ran before.
  r = d.run({"components", "update", "nginx"});
  EXPECT_EQ(r.code, 0) << r.err << d.output();
  EXPECT_EQ(r.out, fmt::format("updated nginx system -> {}\n", kGood));
  EXPECT_EQ(page(), "demo says 42");
  EXPECT_EQ(nginxExe(), fmt::format("{}/{}/sbin/nginx", installed, kGood));
  EXPECT_EQ(rollbackRow(), "lts|system\n");
  EXPECT_EQ(selector(), kGood);

  // A build that does not start: switched back at once, a success that says so.
  r = d.run({"components", "update", "nginx", "--channel", "next"});
  EXPECT_EQ(r.code, 0) << r.err << d.output();
  EXPECT_EQ(r.out, fmt::format("nginx {} failed to start; rolled back to {}\n", kBroken, kGood));
  EXPECT_EQ(page(), "demo says 42");
  EXPECT_EQ(nginxExe(), fmt::format("{}/{}/sbin/nginx", installed, kGood));
  EXPECT_EQ(rollbackRow(), "lts|system\n");
  EXPECT_EQ(selector(), kGood);
  EXPECT_TRUE(fs::exists(fmt::format("{}/{}/sbin/nginx.real", installed, kBroken)));

  // The manual rollback returns to the exact version that ran before the
  // last kept update, once.
  r = d.run({"components", "rollback", "nginx"});
  EXPECT_EQ(r.code, 0) << r.err << d.output();
  EXPECT_EQ(r.out, "rolled back nginx to system\n");
  EXPECT_EQ(page(), "demo says 42");
  EXPECT_EQ(nginxExe(), "/usr/sbin/nginx");
  EXPECT_EQ(rollbackRow(), "");
  EXPECT_EQ(selector(), "system");
  r = d.run({"components", "rollback", "nginx"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no rollback target recorded for nginx"), std::string::npos) << r.err;

  // The build without a digest is never downloaded (the server does not
  // even hold it), but its archive in the offline sources folder is taken,
  // only root being able to place it there; the command says so, as the log
  // does, by update and by install.
  const fs::path sources = fs::path(d.paths.Data) / "sources";
  fs::create_directories(sources);
  fs::permissions(sources, fs::perms(0755));
  fs::copy_file(good, sources / "nginx-offline.tgz");
  fs::permissions(sources / "nginx-offline.tgz", fs::perms(0644));
  const std::string warning =
      fmt::format("warning: installing UNVERIFIED component (no checksum in manifest): nginx {} (sha256 {})\n",
                  kOffline, components::sha256File(good.string()).value_or(""));
  r = d.run({"components", "update", "nginx", "--channel", std::string(kOffline)});
  EXPECT_EQ(r.code, 0) << r.err << d.output();
  EXPECT_EQ(r.err, warning);
  EXPECT_EQ(r.out, fmt::format("updated nginx system -> {}\n", kOffline));
  EXPECT_EQ(page(), "demo says 42");
  EXPECT_EQ(nginxExe(), fmt::format("{}/{}/sbin/nginx", installed, kOffline));
  EXPECT_NE(d.output().find("installing UNVERIFIED component (no checksum in manifest)"), std::string::npos);

  r = d.run({"down"});
  EXPECT_EQ(r.code, 0) << r.err;
  fs::remove_all(fs::path(installed) / kOffline);
  r = d.run({"components", "install"});
  EXPECT_EQ(r.code, 0) << r.err << d.output();
  EXPECT_EQ(r.err, warning);
  EXPECT_TRUE(fs::exists(fmt::format("{}/{}/sbin/nginx", installed, kOffline)));
}

}  // namespace
}  // namespace qova::cli::testing
