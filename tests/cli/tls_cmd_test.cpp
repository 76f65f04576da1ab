// tls renew against a stand-in daemon and the flag checks of tls issue,
// which never reach a daemon or an authority.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/text.h"
#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

// Both runs share one fixture: the success case prints the count from `issued` to stdout, and the
// failure case puts only the daemon's `error` text, prefixed with "error: ", on stderr.
TEST_F(ClientCommand, TLSRenewPrintsTheCountOrTheDaemonsError) {
  daemon_.on("POST", "/api/tls/renew", {200, R"({"issued":2})"});
  auto r = run({"tls", "renew"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Issued/renewed 2 certificate(s).\n");
  // An assertion rather than an expectation, since the next line indexes the first request.
  ASSERT_EQ(daemon_.requests().size(), 1u);
  EXPECT_EQ(daemon_.requests()[0].body, "");

  // Registering the same method and path again replaces the first reply, so the second run gets
  // the 400.
  daemon_.on("POST", "/api/tls/renew", {400, R"({"error":"no sites use tls: acme"})"});
  r = run({"tls", "renew"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no sites use tls: acme\n");
}

TEST_F(ClientCommand, TLSIssueChecksItsFlagsInOrderBeforeAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case leaves out one requirement and meets the ones checked before it. The last shows that
  // `--webroot=` with an empty value counts as no webroot at all.
  const Case cases[] = {
      {{"--email", "a@b.test", "--webroot", "/tmp/w"}, "error: at least one --domain is required\n"},
      {{"--domain", "a.test", "--dns-manual"}, "error: --email is required (Let's Encrypt account contact)\n"},
      {{"--domain", "a.test", "--email", "a@b.test"}, "error: use --dns-manual, or --webroot <dir> for HTTP-01\n"},
      {{"--domain", "a.test", "--email", "a@b.test", "--webroot="},
       "error: use --dns-manual, or --webroot <dir> for HTTP-01\n"},
  };
  // Each domain is a host name as a site's is: the first one names the
  // certificate's files.
  const std::string badDomain =
      "(want a host name of at most 253 characters: an optional leading \"*.\" then labels "
      "of at most 63 letters, digits and '-')\n";
  // The valid "ok.test" comes first, so a check of only the first domain would let these through.
  // They cover a path climb, a quote, a brace, a line break, an empty label and a trailing slash.
  for (const char* domain : {"../../x", "a\"b.test", "{a}.test", "a\nb.test", "a..test", "a.test/"}) {
    const Case bad{{"--domain", "ok.test", "--domain", domain, "--email", "a@b.test", "--webroot", "/tmp/w"},
                   "error: invalid domain " + quote(domain) + " " + badDomain};
    std::vector<std::string> args = {"tls", "issue"};
    args.insert(args.end(), bad.args.begin(), bad.args.end());
    auto r = run(args);
    EXPECT_EQ(r.code, 1) << domain;
    EXPECT_EQ(r.out, "") << domain;
    EXPECT_EQ(r.err, bad.err);
  }
  for (const auto& c : cases) {
    std::vector<std::string> args = {"tls", "issue"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after both loops, so it covers all the rejected runs: none sent a request or
  // created the acme directory.
  EXPECT_TRUE(daemon_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(paths.Data) / "acme"));
}

}  // namespace
}  // namespace qova::cli::testing
