// The ACME client against a real authority (Debian's pebble): HTTP-01 through
// a webroot served over HTTP, DNS-01 answered by an operator who sets the TXT
// record, refused challenges, and nonces that the authority rejects.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pebble_fixture.h"
#include "testsupport.h"
#include "tlscert/internal.h"
#include "tlscert/tlscert.h"

namespace qova::tlscert {
namespace {

namespace fs = std::filesystem;
using qova::testing::freePort;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::writeText;
using testing::Pebble;

extern "C" char** environ;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A plain HTTP server over a folder (python's), for HTTP-01 outside nginx.
class FolderServer {
 public:
  FolderServer(const fs::path& root, int port) {
    fs::create_directories(root);
    std::string p = std::to_string(port), r = root.string();
    const char* argv[] = {"/usr/bin/python3", "-m",      "http.server", "--bind", "127.0.0.1",
                          "--directory",      r.c_str(), p.c_str(),     nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Python starts slowly on a loaded machine: wait by the clock, not by a
    // count of tries, and say so when it never answered.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(up_ = shell("curl -s -o /dev/null http://127.0.0.1:" + p + "/ && echo up") == "up\n") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool up() const { return up_; }
  ~FolderServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  bool up_ = false;
};

// Verifies the issued chain against the authority's root.
bool chainVerifies(const Pebble& pebble, const fs::path& dir, const std::string& cert) {
  writeText(dir / "root.pem", pebble.issuingRoot());
  return shell(fmt::format("openssl verify -CAfile {} -untrusted {} {} 2>&1", (dir / "root.pem").string(), cert, cert))
             .find(": OK") != std::string::npos;
}

#define START_PEBBLE(name, ...)  \
  QOVA_REQUIRE_PEBBLE();         \
  Pebble name(__VA_ARGS__);      \
  ASSERT_EQ(name.failure(), ""); \
  name.use()

TEST(AcmeReal, HTTP01ThroughTheWebrootSurvivesRejectedNonces) {
  int httpPort = freePort();
  START_PEBBLE(pebble, httpPort, 40);  // many nonces refused: the client must retry
  TempDir d;
  FolderServer web(d / "webroot", httpPort);
  ASSERT_TRUE(web.up());
  auto [cert, key] = Paths((d / "certs").string(), "shop");
  ObtainRequest req{.email = "ops@shop.test",
                    .domains = {"shop.test", "www.shop.test"},
                    .webroot = (d / "webroot").string(),
                    .accountDir = (d / "acme" / "account").string(),
                    .certFile = cert,
                    .keyFile = key};
  auto st = ObtainACME(req);
  ASSERT_TRUE(st) << st.error().message() << "\n" << pebble.log();
  EXPECT_TRUE(chainVerifies(pebble, d.path(), cert));
  std::string text = shell("openssl x509 -noout -text -in " + cert);
  EXPECT_NE(text.find("DNS:shop.test, DNS:www.shop.test"), std::string::npos) << text;
  EXPECT_NE(text.find("prime256v1"), std::string::npos);
  std::string chain = readText(cert);
  size_t blocks = 0;
  for (size_t at = chain.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = chain.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++blocks;
  EXPECT_GE(blocks, 2u);  // leaf and issuer
  EXPECT_TRUE(readText(key).starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(modeOf(cert), 0644u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_FALSE(needsIssuance(cert, key, {"shop.test", "www.shop.test"}));
  // The challenge files are gone again.
  EXPECT_TRUE(fs::is_empty(d / "webroot" / ".well-known" / "acme-challenge"));

  // A second order reuses the account.
  std::string account = readText(d / "acme" / "account" / "account.key");
  auto again = ObtainACME(req);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(readText(d / "acme" / "account" / "account.key"), account);
}

TEST(AcmeReal, AFailedChallengeKeepsThePairInPlace) {
  int httpPort = freePort();  // nothing serves the challenge there
  START_PEBBLE(pebble, httpPort);
  TempDir d;
  auto old = EnsureSelfSigned((d / "certs").string(), "shop", {"shop.test"});
  ASSERT_TRUE(old);
  std::string before = readText(old->first);
  ObtainRequest req{.email = "ops@shop.test",
                    .domains = {"shop.test"},
                    .webroot = (d / "webroot").string(),
                    .accountDir = (d / "acct").string(),
                    .certFile = old->first,
                    .keyFile = old->second};
  auto st = ObtainACME(req);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("acme obtain: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("shop.test"), std::string::npos) << st.error().message();
  EXPECT_EQ(readText(old->first), before);
  EXPECT_TRUE(pairUsable(old->first, old->second));
}

// Acts as the operator: when the screen shows the record, sets it in DNS.
class Operator : public std::stringbuf {
 public:
  explicit Operator(const Pebble& p) : pebble_(p) {}
  int presented = 0;

 protected:
  int sync() override {
    std::string text = str();
    for (size_t at = text.find("  Name:  "); at != std::string::npos; at = text.find("  Name:  ", at + 1)) {
      size_t nameEnd = text.find('\n', at);
      size_t v = text.find("  Value: ", nameEnd);
      if (v == std::string::npos) break;
      std::string name = text.substr(at + 9, nameEnd - at - 9);
      std::string value = text.substr(v + 9, text.find('\n', v) - v - 9);
      if (seen_.insert(name + value).second) {
        pebble_.setTxt(name, value);
        ++presented;
      }
    }
    return 0;
  }

 private:
  const Pebble& pebble_;
  std::set<std::string> seen_;
};

TEST(AcmeReal, ManualDNS01CompletesWhenTheOperatorSetsTheRecord) {
  START_PEBBLE(pebble, freePort());
  TempDir d;
  Operator op(pebble);
  std::ostream screen(&op);
  std::istringstream enter("\n\n");
  auto [cert, key] = Paths((d / "certs").string(), "dns.test");
  ObtainRequest req{.email = "ops@dns.test",
                    .domains = {"dns.test"},
                    .accountDir = (d / "acme").string(),
                    .certFile = cert,
                    .keyFile = key,
                    .manualDns = true,
                    .in = &enter,
                    .out = &screen};
  auto started = std::chrono::steady_clock::now();
  auto st = ObtainACME(req);
  ASSERT_TRUE(st) << st.error().message() << "\n" << op.str();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // the fixed pause
  EXPECT_EQ(op.presented, 1);
  EXPECT_NE(op.str().find("Challenge finished — you can now delete the TXT record: _acme-challenge.dns.test\n"),
            std::string::npos);
  EXPECT_TRUE(chainVerifies(pebble, d.path(), cert));
  EXPECT_FALSE(fs::exists(d / "webroot"));
}

}  // namespace
}  // namespace qova::tlscert
