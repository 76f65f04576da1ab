// hosts, firewall and site add --local: the request each sends and its
// exact output.
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

// Checks the client side alone: daemon_.on sets the answer for a method and path, run executes the
// command, and daemon_.requests() gives what was sent, in order of arrival. Bodies and printed
// text are mostly compared whole, so a change in field order, spacing or wording fails a test.
// Where a command makes two requests, the tests also show how the first answer shapes the output.
TEST_F(ClientCommand, HostsAddAndRemoveSendTheNamesUnchangedInOrder) {
  daemon_.on("POST", "/api/hosts/add", {200, R"({"ok":true})"});
  daemon_.on("POST", "/api/hosts/remove", {200, R"({"ok":true})"});
  auto add = run({"hosts", "add", "b.test", " A.test"});
  EXPECT_EQ(add.code, 0) << add.err;
  // The names are joined with one space, and the second keeps its own leading space, hence two
  // spaces inside the brackets.
  EXPECT_EQ(add.out, "Mapped [b.test  A.test] \u2192 127.0.0.1\n");
  auto rm = run({"hosts", "remove", "b.test"});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "Removed [b.test]\n");
  auto reqs = daemon_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"domains":["b.test"," A.test"]})");
  EXPECT_EQ(reqs[1].body, R"({"domains":["b.test"]})");
}

// The count is checked before anything is sent, so the daemon sees no request from either
// subcommand.
TEST_F(ClientCommand, HostsAddWithoutANameIsRefusedByTheParser) {
  for (const char* sub : {"add", "remove"}) {
    auto r = run({"hosts", sub});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: requires at least 1 arg(s), only received 0\n");
  }
  EXPECT_TRUE(daemon_.requests().empty());
}

TEST_F(ClientCommand, HostsList) {
  daemon_.on("GET", "/api/hosts", {200, R"({"hosts":["a.test","b.test"]})"});
  // An extra argument is accepted and has no effect on the list.
  auto r = run({"hosts", "list", "ignored"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "127.0.0.1 a.test\n127.0.0.1 b.test\n");
  // Setting the same route again replaces its answer, so the next run sees an empty list.
  daemon_.on("GET", "/api/hosts", {200, R"({"hosts":[]})"});
  EXPECT_EQ(run({"hosts", "list"}).out, "(none)\n");
}

TEST_F(ClientCommand, HostsErrorsAreTheDaemons) {
  daemon_.on("POST", "/api/hosts/add",
             {400, R"({"error":"write hosts file (need admin/root): open /etc/hosts: permission denied"})"});
  auto r = run({"hosts", "add", "a.test"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The daemon's error field is printed word for word after "error: ", with exit code 1 and
  // nothing on the normal output.
  EXPECT_EQ(r.err, "error: write hosts file (need admin/root): open /etc/hosts: permission denied\n");
}

TEST_F(ClientCommand, FirewallStatus) {
  daemon_.on(
      "GET", "/api/firewall",
      {200,
       R"({"backend":"none","available":false,"detail":"no managed firewall tool detected; open ports manually"})"});
  auto r = run({"firewall", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "backend:   none (available: false)\n"
            "detail:    no managed firewall tool detected; open ports manually\n");
  // With an empty detail the whole line is dropped, label included.
  daemon_.on("GET", "/api/firewall", {200, R"({"backend":"ufw","available":true,"detail":""})"});
  EXPECT_EQ(run({"firewall", "status"}).out, "backend:   ufw (available: true)\n");
}

TEST_F(ClientCommand, FirewallApplyAndClose) {
  // Both commands get a full status back but print a fixed sentence, so none of these values
  // appear in their output.
  const std::string status = R"({"backend":"ufw","available":true,"detail":"Status: active"})";
  daemon_.on("POST", "/api/firewall/apply", {200, status});
  daemon_.on("POST", "/api/firewall/close", {200, status});
  EXPECT_EQ(run({"firewall", "apply"}).out, "Opened public ports on the host firewall.\n");
  EXPECT_EQ(run({"firewall", "close"}).out, "Removed QOVA firewall rules.\n");

  daemon_.on("POST", "/api/firewall/apply", {500, R"({"error":"no supported firewall tool found on this host"})"});
  auto r = run({"firewall", "apply"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no supported firewall tool found on this host\n");
}

// The daemon's answer to a created site. The engine and domains that the command prints come from
// here and not from its arguments.
const std::string kBlogRow =
    R"({"name":"blog","domains":["blog.test","www.blog.test"],"engine":"hybrid","tls":"selfsigned","enabled":true})";

// The comma-separated value becomes two domains, and --local adds the self-signed setting to the
// request. The site is created first and its hostnames are mapped second; the address shown uses
// the first domain.
TEST_F(ClientCommand, SiteAddLocalDefaultsToSelfSignedAndMapsTheDomains) {
  daemon_.on("POST", "/api/sites", {201, kBlogRow});
  daemon_.on("POST", "/api/hosts/add", {200, R"({"ok":true})"});
  auto r = run({"site", "add", "blog", "--local", "--domain", "blog.test,www.blog.test"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Created site \"blog\" [hybrid] for [blog.test www.blog.test]\n"
            "Mapped [blog.test www.blog.test] \u2192 127.0.0.1. After `qova up`, open https://blog.test\n"
            "Run `qova up` (or `qova reload` if already running) to serve it.\n");
  auto reqs = daemon_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"name":"blog","domains":["blog.test","www.blog.test"],"tls":"selfsigned"})");
  EXPECT_EQ(reqs[1].path, "/api/hosts/add");
  EXPECT_EQ(reqs[1].body, R"({"domains":["blog.test","www.blog.test"]})");
}

// An explicit --tls wins over the default of --local. No domain was given, so the request leaves
// the field out and the printed address takes blog.local from the answer, with http because TLS is
// off.
TEST_F(ClientCommand, SiteAddLocalWithTLSOffPrintsAnHTTPAddress) {
  daemon_.on("POST", "/api/sites",
             {201, R"({"name":"blog","domains":["blog.local"],"engine":"lean","tls":"off","enabled":true})"});
  daemon_.on("POST", "/api/hosts/add", {200, R"({"ok":true})"});
  auto r = run({"site", "add", "blog", "--local", "--tls", "off"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(daemon_.requests().at(0).body, R"({"name":"blog","tls":"off"})");
  EXPECT_NE(r.out.find("After `qova up`, open http://blog.local\n"), std::string::npos) << r.out;
}

// The site already exists when the mapping fails, so the command still exits 0. A note with the
// daemon's reason takes the place of the "Mapped" line, and the closing hint stays.
TEST_F(ClientCommand, SiteAddLocalWhoseMappingFailsStillSucceedsWithANote) {
  daemon_.on("POST", "/api/sites", {201, kBlogRow});
  daemon_.on("POST", "/api/hosts/add",
             {400, R"({"error":"write hosts file (need admin/root): open /etc/hosts: permission denied"})"});
  auto r = run({"site", "add", "blog", "--local"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Created site \"blog\" [hybrid] for [blog.test www.blog.test]\n"
            "note: could not map hostnames (run the daemon as admin/root, or `qova hosts add`): write hosts file "
            "(need admin/root): open /etc/hosts: permission denied\n"
            "Run `qova up` (or `qova reload` if already running) to serve it.\n");
}

}  // namespace
}  // namespace qova::cli::testing
