// hosts, site add --local and firewall against the real daemon: the hosts
// commands in a private mount namespace over a copy of /etc/hosts, read
// back by the real resolver; the firewall commands with the daemon inside a
// network namespace of the test's own, driving nftables there.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "capture.h"
#include "daemon_fixture.h"
#include "netns.h"
#include "standin.h"

namespace qova::cli::testing {
namespace {

using qova::testing::readText;
using qova::testing::shell;

const std::string kOperatorLines = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n192.0.2.10 printer.lan\n";
const std::string kBegin = "# >>> QOVA Dezuv (managed) >>>\n";
const std::string kEnd = "# <<< QOVA Dezuv (managed) <<<\n";

std::string resolve(const std::string& name) {
  int status = 0;
  std::string out = shell("getent hosts " + name, &status);
  return status == 0 ? out.substr(0, out.find_first_of(" \t")) : "";
}

TEST(HostsReal, CommandsEditTheBlockTheResolverReads) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("getent");
  // Before the daemon starts, so it inherits the private /etc/hosts.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  qova::testing::TempDir copy;
  qova::testing::writeText(copy / "hosts", kOperatorLines);
  ASSERT_EQ(::mount((copy / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  ::unsetenv("QOVA_HOSTS_FILE");

  Daemon d;
  ASSERT_NO_FATAL_FAILURE(d.serve(d.config()));

  auto r = d.run({"hosts", "add", "b.test", "a.test"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Mapped [b.test a.test] \u2192 127.0.0.1\n");
  EXPECT_EQ(readText("/etc/hosts"), kOperatorLines + kBegin + "127.0.0.1 a.test\n127.0.0.1 b.test\n" + kEnd);
  EXPECT_EQ(resolve("a.test"), "127.0.0.1");
  EXPECT_EQ(d.run({"hosts", "list"}).out, "127.0.0.1 a.test\n127.0.0.1 b.test\n");

  r = d.run({"hosts", "add", "evil.test\n127.0.0.1 bank.example"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: invalid host name \"evil.test\\n127.0.0.1 bank.example\" (want letters, digits, hyphens "
            "and dots)\n");
  EXPECT_EQ(resolve("bank.example"), "");

  // One command: a self-signed site and its mapping.
  r = d.run({"site", "add", "blog", "--local"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Created site \"blog\" [hybrid] for [blog.local]\n"
            "Mapped [blog.local] \u2192 127.0.0.1. After `qova up`, open https://blog.local\n"
            "Run `qova up` (or `qova reload` if already running) to serve it.\n");
  auto saved = config::Load(d.paths.ConfigFile());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Sites.size(), 1u);
  EXPECT_EQ(saved->Sites[0].TLS.Mode, config::kTlsSelfSigned);
  EXPECT_EQ(resolve("blog.local"), "127.0.0.1");

  r = d.run({"hosts", "remove", "a.test", "b.test", "blog.local"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed [a.test b.test blog.local]\n");
  EXPECT_EQ(readText("/etc/hosts"), kOperatorLines);
  EXPECT_EQ(d.run({"hosts", "list"}).out, "(none)\n");
}

TEST(FirewallReal, CommandsDriveNftablesInTheDaemonsNamespace) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nft", "ip");
  qova::testing::NetNs ns("qova-fwcli-" + std::to_string(::getpid()));
  ASSERT_TRUE(ns.ok());
  qova::testing::InNetNs in(ns);
  ASSERT_TRUE(in.ok()) << in.error();
  // nft alone on the daemon's search path, whatever else this machine runs.
  qova::testing::StandinTools tools;
  tools.link("nft", "/usr/sbin/nft");

  Daemon d;
  ASSERT_NO_FATAL_FAILURE(d.serve(d.config()));  // public ports 80 and 443

  EXPECT_EQ(d.run({"firewall", "status"}).out,
            "backend:   nftables (available: true)\ndetail:    table inet qova: no rules\n");
  auto r = d.run({"firewall", "apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Opened public ports on the host firewall.\n");
  const std::string rules = shell("nft list ruleset");
  EXPECT_NE(rules.find("tcp dport 80 accept comment \"QOVA HTTP\""), std::string::npos) << rules;
  EXPECT_NE(rules.find("tcp dport 443 accept comment \"QOVA HTTPS\""), std::string::npos) << rules;
  EXPECT_EQ(
      d.run({"firewall", "status"}).out,
      "backend:   nftables (available: true)\ndetail:    table inet qova: QOVA HTTP tcp/80; QOVA HTTPS tcp/443\n");

  r = d.run({"firewall", "close"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed QOVA firewall rules.\n");
  EXPECT_EQ(shell("nft list ruleset"), "");
}

}  // namespace
}  // namespace qova::cli::testing
