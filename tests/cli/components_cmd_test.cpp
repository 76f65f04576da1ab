// components install, list, available, use and check.
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

TEST_F(ClientCommand, ComponentsInstall) {
  daemon_.on("POST", "/api/components/install", {200, R"({"status":"ok"})"});
  daemon_.on("GET", "/api/status", {200, R"({"running":false,"profile":"dev","waf":"off","sites":[]})"});
  auto r = run({"components", "install"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Installing components (downloading verified binaries)\u2026\n"
            "Components installed.\n"
            "Dezuv: stopped   Profile: dev   WAF: off\n\n"
            "COMPONENT  INSTALLED      STATE     PID      UPTIME\n\nSites: 0\n");
}

// Warnings of the install (an archive taken without a digest to check) go to
// the error stream; the command still succeeds, since the install did.
TEST_F(ClientCommand, ComponentsInstallAndUpdateShowTheInstallsWarnings) {
  // The text is spliced unescaped into JSON replies, so it must hold no double quotes or
  // backslashes. The same string then builds the expected error output.
  const std::string warning = "installing UNVERIFIED component (no checksum in manifest): nginx 1.27.4 (sha256 ab12)";
  daemon_.on("POST", "/api/components/install", {200, R"({"status":"ok","warnings":[")" + warning + R"("]})"});
  daemon_.on("GET", "/api/status", {200, R"({"running":false,"profile":"dev","waf":"off","sites":[]})"});
  auto r = run({"components", "install"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "warning: " + warning + "\n");
  // Only the start is compared, since the status table that follows is not the concern here.
  EXPECT_TRUE(
      r.out.starts_with("Installing components (downloading verified binaries)\u2026\n"
                        "Components installed.\n"))
      << r.out;

  // The message is cut between two adjacent raw literals, which the compiler joins, so the
  // daemon's text reads "updated nginx 1.26.3 -> 1.27.4". That message is expected on standard
  // output and the warning on the error stream.
  daemon_.on("POST", "/api/components/update",
             {200, R"({"component":"nginx","previous":"1.26.3","active":"1.27.4","message":"updated nginx 1.26.3 -> )"
                   R"(1.27.4","warnings":[")" +
                       warning + R"("]})"});
  r = run({"components", "update", "nginx"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "warning: " + warning + "\n");
  EXPECT_EQ(r.out, "updated nginx 1.26.3 -> 1.27.4\n");
}

// The progress line appears on standard output even when the request fails, while the daemon's
// error text goes to the error stream. No status reply is registered, as a failed install is
// expected to print no table. The run also covers the short command name `comp`.
TEST_F(ClientCommand, ComponentsInstallFailure) {
  daemon_.on("POST", "/api/components/install", {500, R"({"error":"download nginx: checksum mismatch"})"});
  auto r = run({"comp", "install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Installing components (downloading verified binaries)\u2026\n");
  EXPECT_EQ(r.err, "error: download nginx: checksum mismatch\n");
}

// The postgres entry has no version, so its last cell is empty, yet the state before it is still
// padded to the column width. That is why the expected row ends in spaces.
TEST_F(ClientCommand, ComponentsList) {
  daemon_.on("GET", "/api/status", {200, R"({"components":[
    {"name":"nginx","installed":true,"version":"1.22.1","state":"running","pid":7},
    {"name":"postgres","installed":false,"state":"stopped"},
    {"name":"redis","installed":true,"version":"system","state":"running","package_version":"5:7.0.15-1~deb12u1"}]})"});
  auto r = run({"components", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "COMPONENT  INSTALLED  STATE     VERSION\n"
            "nginx      yes        running   1.22.1\n"
            "postgres   no         stopped   \n"
            "redis      yes        running   system\n");
}

// The package version of a build the operating system supplies is in the
// JSON form only; the text cells keep their widths.
TEST_F(ClientCommand, SystemBuildsKeepTheirPackageVersionInTheJSONStatus) {
  daemon_.on("GET", "/api/status", {200, R"({"running":true,"profile":"dev","waf":"off","components":[
    {"name":"nginx","installed":true,"version":"system","state":"running","pid":7,"package_version":"1.22.1"}],
    "php_versions":[{"version":"system","channels":["latest"],"installed":true,"running":true,
    "package_version":"8.2.29"}],"sites":[]})"});
  auto r = run({"status", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The reply has no space after its colons but the expected text does, because the command prints
  // the JSON in its own layout. The two version numbers differ, so each search proves a separate
  // place: the components list and the PHP list.
  EXPECT_NE(r.out.find(R"("package_version": "1.22.1")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("package_version": "8.2.29")"), std::string::npos) << r.out;
}

// Covers the shapes a version can take: 8.2 is installed and gets the star with its channels
// joined by a comma, 8.3 has one channel, and 8.1 has no channels field and so no brackets. A null
// version list gives the placeholder line instead of an error.
TEST_F(ClientCommand, ComponentsAvailable) {
  daemon_.on("GET", "/api/components", {200, R"({"components":[
    {"component":"php","versions":[{"version":"8.3","channels":["latest"],"installed":false},
                                   {"version":"8.2","channels":["lts","stable"],"installed":true},
                                   {"version":"8.1","installed":false}]},
    {"component":"apache","versions":null}]})"});
  auto r = run({"components", "available"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "php:\n"
            "    8.3 [latest]\n"
            "  * 8.2 [lts,stable]\n"
            "    8.1\n"
            "apache:\n"
            "  (no builds for this platform)\n"
            "\n"
            "(* = installed)  Use:  qova components use <component> <version|channel>\n");
}

TEST_F(ClientCommand, ComponentsUse) {
  daemon_.on("POST", "/api/components/use", {200, "{}"});
  auto r = run({"components", "use", "php", "lts"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Set php to \"lts\".\n");
  // The channel name "lts" is sent as typed in the version field; the client does not turn it into
  // a number such as 8.2.
  EXPECT_EQ(daemon_.only().body, R"({"component":"php","version":"lts"})");
  r = run({"components", "use", "php"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: accepts 2 arg(s), received 1\n");
  // The count is still 1 after the second run, which shows that a wrong number of arguments is
  // refused before a request is sent.
  EXPECT_EQ(daemon_.requests().size(), 1u);
}

// Shared by the text and JSON tests. The php entry leaves out lts and installed and has an empty
// active version, so both forms are tried on absent and empty values.
const std::string kUpdates = R"({"updates":[
  {"component":"nginx","active":"1.22.1","latest":"1.24.0","lts":"1.22.1","installed":["1.22.1"],"update_available":true},
  {"component":"php","active":"","latest":"8.3","update_available":false}]})";

// The last column follows update_available and not a comparison of versions: php has an empty
// active version and 8.3 as latest, yet reads "up to date". Both the empty and the absent value
// are shown as a dash.
TEST_F(ClientCommand, ComponentsCheckText) {
  daemon_.on("GET", "/api/components/updates", {200, kUpdates});
  auto r = run({"components", "check"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "COMPONENT  ACTIVE       LATEST       LTS        UPDATE?\n"
            "nginx      1.22.1       1.24.0       1.22.1     UPDATE -> 1.24.0\n"
            "php        -            8.3          -          up to date\n"
            "\n"
            "Update:  qova components update <component> [--channel latest|lts]\n");
}

TEST_F(ClientCommand, ComponentsCheckWithoutRowsStillHints) {
  daemon_.on("GET", "/api/components/updates", {200, R"({"updates":null})"});
  auto r = run({"components", "check"});
  EXPECT_EQ(r.out,
            "COMPONENT  ACTIVE       LATEST       LTS        UPDATE?\n"
            "\n"
            "Update:  qova components update <component> [--channel latest|lts]\n");
  r = run({"components", "check", "--json"});
  // A null list stays null in JSON and is not turned into an empty array.
  EXPECT_EQ(r.out, "null\n");
}

// The outer "updates" object is dropped, while fields keep the order of the reply. Absent fields
// stay absent: php gets no lts or installed, but its empty active string is kept.
TEST_F(ClientCommand, ComponentsCheckJsonIsABareArray) {
  daemon_.on("GET", "/api/components/updates", {200, kUpdates});
  auto r = run({"components", "check", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"([
  {
    "component": "nginx",
    "active": "1.22.1",
    "latest": "1.24.0",
    "lts": "1.22.1",
    "installed": [
      "1.22.1"
    ],
    "update_available": true
  },
  {
    "component": "php",
    "active": "",
    "latest": "8.3",
    "update_available": false
  }
]
)");
}

TEST_F(ClientCommand, ComponentsUpdateAndRollbackPrintTheMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string path, reply, body, out;
  };
  // Without --channel the request carries "latest", and a rollback names no channel at all. In the
  // second case the update was rolled back, but the daemon answered 200, so the command still
  // exits with 0.
  std::vector<Case> cases = {
      {{"components", "update", "nginx"},
       "/api/components/update",
       R"({"component":"nginx","previous":"1.0","active":"2.0","message":"updated nginx 1.0 -> 2.0"})",
       R"({"component":"nginx","channel":"latest"})",
       "updated nginx 1.0 -> 2.0\n"},
      {{"comp", "update", "nginx", "--channel", "lts"},
       "/api/components/update",
       R"({"component":"nginx","previous":"2.0","active":"1.0","rolled_back":true,"message":"nginx 2.0 failed to start; rolled back to 1.0"})",
       R"({"component":"nginx","channel":"lts"})",
       "nginx 2.0 failed to start; rolled back to 1.0\n"},
      {{"components", "rollback", "php"},
       "/api/components/rollback",
       R"({"component":"php","previous":"8.3","active":"8.2","message":"rolled back php to 8.2"})",
       R"({"component":"php"})",
       "rolled back php to 8.2\n"},
  };
  for (const auto& c : cases) {
    // The first two cases share a path, so the later registration has to replace the earlier
    // reply.
    daemon_.on("POST", c.path, {200, c.reply});
    auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Requests pile up across the cases, so the newest one is the one to compare.
    EXPECT_EQ(daemon_.requests().back().body, c.body);
  }
  daemon_.on("POST", "/api/components/rollback", {400, R"({"error":"no rollback target recorded for php"})"});
  auto r = run({"components", "rollback", "php"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no rollback target recorded for php\n");
  // Here the message comes from the argument check and not from the daemon, whose last reply was
  // about rollback.
  r = run({"components", "update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: accepts 1 arg(s), received 0\n");
}

}  // namespace
}  // namespace qova::cli::testing
