// Sites with TLS on the real nginx: self-signed pairs made at start, the TLS
// catch-all, and certificates from a real ACME authority (pebble) through
// HTTP-01 answered by the stack's own nginx.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pebble_fixture.h"
#include "stack_fixture.h"
#include "tlscert/internal.h"
#include "tlscert/tlscert.h"

namespace qova::dezuv {
namespace {

namespace fs = std::filesystem;
using qova::testing::freePort;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::writeText;
using testing::Stack;

// Runs a whole stack with real nginx, PHP-FPM, curl and openssl, and checks which certificate each
// TLS name gets, who may read the keys and when new certificates are ordered. Each test puts one
// site into the configuration, builds the orchestrator from it and drives it from there. The two
// tests that start servers look at the result from outside, through HTTPS requests, and from
// inside, through the files in the certificate folder. Sites must be set before `make()`, and
// files or replies are compared only after `Up` has succeeded. The last test never starts
// anything, because its only site is disabled.
unsigned modeOf(const fs::path& p) {
  // Zeroed first, so a path that cannot be read gives mode 0, which matches none of the modes
  // expected below.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so a folder and a file compare alike, as in 0755 or 0600.
  return st.st_mode & 0777;
}

// Adds an HTTPS listener on its own free port. The address is set in the constructor, so it is
// already in `cfg` when a test calls `make()`.
struct TLSStack : Stack {
  int httpsPort = freePort();
  TLSStack() { cfg.Server.HTTPSListen = fmt::format("127.0.0.1:{}", httpsPort); }
  // GET over TLS for `host`, trusting `ca` (or nothing: -k); body, or "" on failure.
  std::string getTls(const std::string& host, const std::string& ca = "",
                     const std::string& path = "/index.php") const {
    // `--resolve` pins the name to loopback without DNS, while curl still sends the real name in
    // the handshake and in the Host header. That name is what nginx picks the site and the
    // certificate by.
    return shell(fmt::format("curl -s --max-time 20 {} --resolve {}:{}:127.0.0.1 https://{}:{}{}",
                             ca.empty() ? "-k" : "--cacert " + ca, host, httpsPort, host, httpsPort, path));
  }
  // curl prints 000 when no reply came, so a failed connection gives 0 and can't be mistaken for
  // an HTTP status. The doubled braces leave `%{http_code}` for curl once fmt is done.
  int statusTls(const std::string& host) const {
    return std::atoi(
        shell(fmt::format("curl -s -k -o /dev/null -w '%{{http_code}}' --max-time 20 --resolve {}:{}:127.0.0.1 "
                          "https://{}:{}/",
                          host, httpsPort, host, httpsPort))
            .c_str());
  }
  // "" when `nginx -t` accepts the rendered configuration, else its output.
  std::string nginxTestFailure() const {
    std::string rt = paths.RuntimeDir();
    int status = 0;
    // nginx reports the result of `-t` on stderr, hence the `2>&1`; without it a failure would
    // come back with no explanation.
    std::string out = shell(fmt::format("nginx -t -p {0}/nginx -c {0}/nginx/nginx.conf 2>&1", rt), &status);
    return status == 0 ? "" : fmt::format("status {}: {}", status, out);
  }
};

// Expands to two statements, so it has to stand on its own at the top of a test, before a stack is
// built.
#define REQUIRE_STACK() \
  QOVA_REQUIRE_ROOT();  \
  QOVA_REQUIRE_PROGRAMS("nginx", "/usr/sbin/php-fpm8.2", "curl", "openssl")

TEST(TLSStack, SelfSignedSiteServesHTTPSAndUnknownNamesGet404) {
  REQUIRE_STACK();
  TLSStack st;
  auto site = st.site("blog", "lean", "blog over tls");
  site.TLS.Mode = "selfsigned";
  st.cfg.Sites = {site};
  auto o = st.make();
  auto up = o->Up(Context::background());
  ASSERT_TRUE(up) << up.error().message();

  EXPECT_EQ(st.getTls("blog.test"), "blog over tls");
  EXPECT_EQ(st.get("blog.test"), "blog over tls");  // the plain listener serves the same
  // No certificate names this host, so the check relies on `-k`: the handshake has to finish
  // before a 404 can be seen.
  EXPECT_EQ(st.statusTls("unknown.test"), 404);

  fs::path cert = fs::path(st.paths.CertsDir()) / "blog.crt";
  std::string text = shell("openssl x509 -noout -subject -issuer -ext subjectAltName -in " + cert.string());
  // The same name as subject and, below, as issuer is what marks the certificate as self-signed.
  EXPECT_NE(text.find("subject=O = QOVA Dezuv (self-signed), CN = blog.test"), std::string::npos) << text;
  EXPECT_NE(text.find("issuer=O = QOVA Dezuv (self-signed), CN = blog.test"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:blog.test"), std::string::npos) << text;
  EXPECT_EQ(modeOf(fs::path(st.paths.CertsDir()) / "blog.key"), 0600u);
  EXPECT_EQ(modeOf(fs::path(st.paths.CertsDir()) / "__qova_default.key"), 0600u);
  // nginx serves the site's own certificate for its name.
  std::string served =
      shell(fmt::format("openssl s_client -connect 127.0.0.1:{} -servername blog.test </dev/null 2>/dev/null "
                        "| openssl x509 -noout -fingerprint",
                        st.httpsPort));
  // Both fingerprints are printed by the same openssl command, so the strings compare directly; a
  // failed handshake leaves `served` without one.
  EXPECT_EQ(served, shell("openssl x509 -noout -fingerprint -in " + cert.string()));

  // A second start keeps the pair.
  std::string before = readText(cert);
  // The full text is compared because a newly made pair would differ in key and signature even
  // with the same names.
  o->Down();
  ASSERT_TRUE(o->Up(Context::background()));
  EXPECT_EQ(readText(cert), before);
  o->Down();
}

TEST(TLSStack, ACMESiteGetsItsCertificateOnceAndRenewsOnRequest) {
  REQUIRE_STACK();
  QOVA_REQUIRE_PEBBLE();
  TLSStack st;
  // The authority is given the stack's plain HTTP port, so its HTTP-01 requests arrive at the
  // nginx under test.
  tlscert::testing::Pebble pebble(st.httpPort);
  ASSERT_EQ(pebble.failure(), "");
  pebble.use();
  writeText(st.home / "root.pem", pebble.issuingRoot());
  std::string root = (st.home / "root.pem").string();

  auto site = st.site("shop", "lean", "shop over tls");
  site.TLS.Mode = "acme";
  site.TLS.Email = "ops@shop.test";
  st.cfg.Sites = {site};
  auto o = st.make();
  auto up = o->Up(Context::background());
  ASSERT_TRUE(up) << up.error().message();

  // The background issuance replaces the self-signed pair and reloads nginx.
  auto [cert, key] = tlscert::Paths(st.paths.CertsDir(), "shop");
  std::string body;
  // Until the issued certificate is in place, curl rejects the self-signed one against this root
  // and returns an empty body. The loop therefore ends only once the new pair is served. The
  // pauses add up to 30 seconds (300 times 100 ms), with curl's own time on top.
  for (int i = 0; i < 300 && body != "shop over tls"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    body = st.getTls("shop.test", root);
  }
  ASSERT_EQ(body, "shop over tls") << pebble.log();
  EXPECT_FALSE(tlscert::needsIssuance(cert, key, {"shop.test"}));
  EXPECT_EQ(pebble.orders(), 1);
  EXPECT_EQ(modeOf(key), 0600u);
  fs::path acme = fs::path(st.paths.Data) / "acme";
  EXPECT_EQ(modeOf(acme), 0755u);
  EXPECT_EQ(modeOf(acme / "challenge"), 0755u);
  EXPECT_EQ(modeOf(acme / "account"), 0700u);
  EXPECT_EQ(modeOf(acme / "account" / "account.key"), 0600u);

  // A new start with a fresh certificate orders nothing.
  o->Down();
  ASSERT_TRUE(o->Up(Context::background()));
  // Issuance runs in the background, so an unwanted order would show up only after a while;
  // checking the count at once could miss it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(pebble.orders(), 1);
  EXPECT_EQ(st.getTls("shop.test", root), "shop over tls");
  // The periodic path succeeds with a count of 0 when nothing is due, unlike the forced renewal
  // below.
  auto [due, due_st] = o->renewDueAcme();
  EXPECT_TRUE(due_st);
  EXPECT_EQ(due, 0);
  EXPECT_EQ(pebble.orders(), 1);

  // On request it issues whatever the freshness.
  std::string before = readText(cert);
  auto [issued, renewed] = o->RenewACME();
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(issued, 1);
  EXPECT_EQ(pebble.orders(), 2);
  EXPECT_NE(readText(cert), before);
  EXPECT_EQ(st.getTls("shop.test", root), "shop over tls");

  // A writer killed between its two writes leaves a pair nginx accepts.
  before = readText(cert);
  // The child stands in for the killed writer. It leaves through `_exit` on both paths, so no
  // destructor or exit handler inherited from the test runs in it and disturbs the parent's stack.
  pid_t pid = fork();
  if (pid == 0) {
    auto k = tlscert::newP256Key();
    (void)tlscert::writePair(cert, "not a certificate", key, *tlscert::ecKeyPem(k->get()), [](int at) {
      if (at == 1) ::_exit(9);
    });
    ::_exit(0);
  }
  int status = 0;
  // The files are read only after the child is gone, so the comparison can't race with its writes.
  waitpid(pid, &status, 0);
  EXPECT_EQ(readText(cert), before);
  // nginx loads the certificate and key during `-t` and refuses a pair that doesn't match, so this
  // covers the key file as well.
  EXPECT_EQ(st.nginxTestFailure(), "");
  o->Down();
}

TEST(TLSStack, RenewWithoutACMESitesIssuesNothing) {
  REQUIRE_STACK();
  TLSStack st;
  auto site = st.site("blog", "lean", "x");
  site.TLS.Mode = "acme";
  site.TLS.Email = "ops@blog.test";
  // The site does ask for ACME, but a disabled one doesn't count, so the renewal reports an error
  // rather than a success with 0 issued.
  site.Enabled = false;
  st.cfg.Sites = {site};
  auto o = st.make();
  auto [issued, renewed] = o->RenewACME();
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message(), "no sites use tls: acme");
  EXPECT_EQ(issued, 0);
}

}  // namespace
}  // namespace qova::dezuv
