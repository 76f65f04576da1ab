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
using qova::testing::free_port;
using qova::testing::read_text;
using qova::testing::shell;
using qova::testing::write_text;
using testing::Stack;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct TLSStack : Stack {
  int https_port = free_port();
  TLSStack() { cfg.Server.HTTPSListen = fmt::format("127.0.0.1:{}", https_port); }
  // GET over TLS for `host`, trusting `ca` (or nothing: -k); body, or "" on failure.
  std::string get_tls(const std::string& host, const std::string& ca = "", const std::string& path = "/index.php") const {
    return shell(fmt::format("curl -s --max-time 20 {} --resolve {}:{}:127.0.0.1 https://{}:{}{}",
                             ca.empty() ? "-k" : "--cacert " + ca, host, https_port, host, https_port, path));
  }
  int status_tls(const std::string& host) const {
    return std::atoi(shell(fmt::format("curl -s -k -o /dev/null -w '%{{http_code}}' --max-time 20 --resolve {}:{}:127.0.0.1 "
                                       "https://{}:{}/",
                                       host, https_port, host, https_port))
                         .c_str());
  }
  bool nginx_test_passes() const {
    std::string rt = paths.RuntimeDir();
    int status = 0;
    shell(fmt::format("nginx -t -p {0}/nginx -c {0}/nginx/nginx.conf >/dev/null 2>&1", rt), &status);
    return status == 0;
  }
};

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

  EXPECT_EQ(st.get_tls("blog.test"), "blog over tls");
  EXPECT_EQ(st.get("blog.test"), "blog over tls");  // the plain listener serves the same
  EXPECT_EQ(st.status_tls("unknown.test"), 404);

  fs::path cert = fs::path(st.paths.CertsDir()) / "blog.crt";
  std::string text = shell("openssl x509 -noout -subject -issuer -ext subjectAltName -in " + cert.string());
  EXPECT_NE(text.find("subject=O = QOVA Dezuv (self-signed), CN = blog.test"), std::string::npos) << text;
  EXPECT_NE(text.find("issuer=O = QOVA Dezuv (self-signed), CN = blog.test"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:blog.test"), std::string::npos) << text;
  EXPECT_EQ(mode_of(fs::path(st.paths.CertsDir()) / "blog.key"), 0600u);
  EXPECT_EQ(mode_of(fs::path(st.paths.CertsDir()) / "__qova_default.key"), 0600u);
  // nginx serves the site's own certificate for its name.
  std::string served = shell(fmt::format("openssl s_client -connect 127.0.0.1:{} -servername blog.test </dev/null 2>/dev/null "
                                         "| openssl x509 -noout -fingerprint",
                                         st.https_port));
  EXPECT_EQ(served, shell("openssl x509 -noout -fingerprint -in " + cert.string()));

  // A second start keeps the pair.
  std::string before = read_text(cert);
  o->Down();
  ASSERT_TRUE(o->Up(Context::background()));
  EXPECT_EQ(read_text(cert), before);
  o->Down();
}

TEST(TLSStack, ACMESiteGetsItsCertificateOnceAndRenewsOnRequest) {
  REQUIRE_STACK();
  QOVA_REQUIRE_PEBBLE();
  TLSStack st;
  tlscert::testing::Pebble pebble(st.http_port);
  ASSERT_EQ(pebble.failure(), "");
  pebble.use();
  write_text(st.home / "root.pem", pebble.issuing_root());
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
  for (int i = 0; i < 300 && body != "shop over tls"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    body = st.get_tls("shop.test", root);
  }
  ASSERT_EQ(body, "shop over tls") << pebble.log();
  EXPECT_FALSE(tlscert::NeedsIssuance(cert, key, {"shop.test"}));
  EXPECT_EQ(pebble.orders(), 1);
  EXPECT_EQ(mode_of(key), 0600u);
  fs::path acme = fs::path(st.paths.Data) / "acme";
  EXPECT_EQ(mode_of(acme), 0755u);
  EXPECT_EQ(mode_of(acme / "challenge"), 0755u);
  EXPECT_EQ(mode_of(acme / "account"), 0700u);
  EXPECT_EQ(mode_of(acme / "account" / "account.key"), 0600u);

  // A new start with a fresh certificate orders nothing.
  o->Down();
  ASSERT_TRUE(o->Up(Context::background()));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(pebble.orders(), 1);
  EXPECT_EQ(st.get_tls("shop.test", root), "shop over tls");
  auto [due, due_st] = o->RenewDueACME();
  EXPECT_TRUE(due_st);
  EXPECT_EQ(due, 0);
  EXPECT_EQ(pebble.orders(), 1);

  // On request it issues whatever the freshness.
  std::string before = read_text(cert);
  auto [issued, renewed] = o->RenewACME();
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(issued, 1);
  EXPECT_EQ(pebble.orders(), 2);
  EXPECT_NE(read_text(cert), before);
  EXPECT_EQ(st.get_tls("shop.test", root), "shop over tls");

  // A writer killed between its two writes leaves a pair nginx accepts.
  before = read_text(cert);
  pid_t pid = fork();
  if (pid == 0) {
    auto k = tlscert::new_p256_key();
    (void)tlscert::writePair(cert, "not a certificate", key, *tlscert::ec_key_pem(k->get()), [](int at) {
      if (at == 1) ::_exit(9);
    });
    ::_exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(read_text(cert), before);
  EXPECT_TRUE(st.nginx_test_passes());
  o->Down();
}

TEST(TLSStack, RenewWithoutACMESitesIssuesNothing) {
  REQUIRE_STACK();
  TLSStack st;
  auto site = st.site("blog", "lean", "x");
  site.TLS.Mode = "acme";
  site.TLS.Email = "ops@blog.test";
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
