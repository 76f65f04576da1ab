// The pure plan pieces: health addresses, Apache's module lines, the PHP
// plan a reload may use, and the command runner's limit.
#include <chrono>

#include <gtest/gtest.h>

#include "dezuv/plan.h"
#include "testsupport.h"

namespace qova::dezuv {
namespace {

// A wildcard address can be listened on but is no proper target to dial, so it is replaced by a
// loopback address and the port is kept. Specific addresses, names and text without a port come
// back unchanged.
TEST(HealthAddr, TurnsListenersIntoDialAddresses) {
  struct Case {
    std::string listen;
    // Tells whether an IPv6 wildcard takes IPv6 connections only. If false, "[::]:443" also
    // accepts IPv4 and is checked on 127.0.0.1.
    bool v6Only;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"0.0.0.0:80", true, "127.0.0.1:80"},
           {":8080", true, "127.0.0.1:8080"},
           {"[::1]:80", true, "[::1]:80"},
           {"[::]:443", false, "127.0.0.1:443"},
           // An IPv6-only wildcard never accepts on 127.0.0.1.
           {"[::]:443", true, "[::1]:443"},
           {"localhost:80", true, "localhost:80"},
           {"127.0.0.1:9000", true, "127.0.0.1:9000"},
           {"nonsense", true, "nonsense"},
       }) {
    EXPECT_EQ(healthAddr(c.listen, c.v6Only), c.want) << c.listen << " v6only=" << c.v6Only;
  }
}

// Leaves out the second argument to check the default used on this platform.
TEST(HealthAddr, IPv6WildcardIsCheckedOnIPv6LoopbackHere) { EXPECT_EQ(healthAddr("[::]:8443"), "[::1]:8443"); }

// The two builds differ by one line: log_config, at index 4 of the installed build, is absent from
// the system one. So proxy is at index 4 there, and 15 lines stand against 16. Backslashes become
// slashes, and a folder works with or without a separator at its end.
TEST(ApacheModuleLines, SystemBuildSkipsLogConfigAndGuardsOptionalModules) {
  auto lines = apacheModuleLines("windows", "C:\\a\\modules\\", true);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "LoadModule authz_core_module \"C:/a/modules/mod_authz_core.so\"");
  EXPECT_EQ(lines[4], "LoadModule proxy_module \"C:/a/modules/mod_proxy.so\"");
  EXPECT_EQ(
      lines[6],
      "<IfModule !remoteip_module>\n    LoadModule remoteip_module \"C:/a/modules/mod_remoteip.so\"\n</IfModule>");
  auto installed = apacheModuleLines("windows", "/m", false);
  ASSERT_EQ(installed.size(), 16u);
  EXPECT_EQ(installed[4], "LoadModule log_config_module \"/m/mod_log_config.so\"");
}

PHPPlan planOf(std::vector<std::string> versions, std::map<std::string, std::string> sites, std::string def,
               int64_t base) {
  PHPPlan p;
  p.Versions = std::move(versions);
  // Must come before the lookups below: operator[] on a version that has no address yet would
  // quietly insert an empty one. For the same reason, name only versions that are in the list.
  assignPhpAddresses(p, base);
  p.versionBySite = std::move(sites);
  for (const auto& [s, v] : p.versionBySite) p.addrBySite[s] = p.addrByVersion[v];
  p.defaultVersion = def;
  p.defaultAddr = p.addrByVersion[def];
  return p;
}

// A base of 0 starts at port 9000, and each version adds its position in the list. "8.10.0" stands
// before "8.4.22" because they are ordered as text, where "1" sorts before "4".
TEST(PHPPlan, AddressesFollowSortedPositions) {
  auto p = planOf({"8.10.0", "8.4.22"}, {}, "8.4.22", 0);
  EXPECT_EQ(p.addrByVersion["8.10.0"], "127.0.0.1:9000");
  EXPECT_EQ(p.addrByVersion["8.4.22"], "127.0.0.1:9001");
}

TEST(PHPPlan, ReloadKeepsRunningAddressesForSitesOfRunningVersions) {
  // Here 8.2 gets port 9100 and 8.3 gets 9101.
  auto running = planOf({"8.2", "8.3"}, {{"a", "8.3"}}, "8.3", 9100);
  // 8.2 dropped out of use: positions would shift, the running servers do not.
  auto fresh = planOf({"8.3"}, {{"a", "8.3"}, {"b", "8.3"}}, "8.3", 9100);
  // Taken alone, the new plan would send site b to 9100, where the running stack serves 8.2. This
  // confirms that the shift really occurs before the reuse is tested.
  ASSERT_EQ(fresh.addrBySite["b"], "127.0.0.1:9100");
  auto got = reusePhpPlan(running, fresh);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->addrBySite["a"], "127.0.0.1:9101");
  EXPECT_EQ(got->addrBySite["b"], "127.0.0.1:9101");
  EXPECT_EQ(got->defaultAddr, "127.0.0.1:9101");
  // The unused 8.2 stays in the list, since its server is still running.
  EXPECT_EQ(got->Versions, running.Versions);
}

TEST(PHPPlan, ReloadRefusesAVersionWithoutARunningServer) {
  auto running = planOf({"8.3"}, {}, "8.3", 0);
  auto site = reusePhpPlan(running, planOf({"8.2", "8.3"}, {{"new", "8.2"}}, "8.3", 0));
  ASSERT_FALSE(site);
  EXPECT_EQ(
      site.error().message(),
      "site \"new\" uses PHP 8.2, which the running stack does not serve; restart the stack (qova down, then qova up)");
  // No site is given, so the default version alone must be enough to refuse the reload.
  auto def = reusePhpPlan(running, planOf({"8.2"}, {}, "8.2", 0));
  ASSERT_FALSE(def);
  EXPECT_NE(def.error().message().find("default PHP version 8.2"), std::string::npos);
}

TEST(Run, ReturnsOutputWithTheExitStatus) {
  auto ok = run("/bin/sh", {"-c", "echo out; echo err >&2"}, std::chrono::seconds(10));
  EXPECT_TRUE(ok.status);
  // Standard output and standard error arrive in one text, in the order they were written.
  EXPECT_EQ(ok.output, "out\nerr\n");
  auto bad = run("/bin/sh", {"-c", "echo nope; exit 3"}, std::chrono::seconds(10));
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(), "exit status 3");
  // A failed command keeps its output, which is where the reason for the failure usually stands.
  EXPECT_EQ(bad.output, "nope\n");
}

TEST(Run, EndsACommandThatPassesItsLimit) {
  auto hung = run("/bin/sleep", {"30"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(hung.status);
  // The error kind lets a caller tell a command that was cut off from one that ended with a bad
  // exit status.
  EXPECT_TRUE(hung.status.error().is(ErrorKind::Timeout));
  EXPECT_EQ(hung.status.error().message(), "timed out after 200ms");
}

// A program that cannot be started must come back as a failed status, just like one that ran and
// failed.
TEST(Run, MissingProgramIsAFailure) {
  auto r = run("/nonexistent/qova-nginx", {"-t"}, std::chrono::seconds(5));
  EXPECT_FALSE(r.status);
}

TEST(FirstExistingFile, SkipsMissingAndFolders) {
  qova::testing::TempDir dir;
  qova::testing::writeText(dir / "b", "x");
  // The first path is missing and the second is a folder, so the third is returned. With no match
  // the result is an empty string, not an error.
  EXPECT_EQ(firstExistingFile({(dir / "a").string(), dir.path().string(), (dir / "b").string()}), (dir / "b").string());
  EXPECT_EQ(firstExistingFile({(dir / "a").string()}), "");
}

}  // namespace
}  // namespace qova::dezuv
