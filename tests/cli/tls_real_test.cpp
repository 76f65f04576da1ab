// The tls commands against the real daemon, nginx and a private ACME
// authority (Debian's pebble): a site with tls "acme" gets its certificate
// through HTTP-01 answered by the nginx that `qova up` started, a second
// start orders nothing, `tls renew` orders again on request, `tls issue
// --webroot` answers HTTP-01 through the files nginx serves, and `tls issue
// --dns-manual` completes once an operator reading its screen has set the
// TXT record.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "capture.h"
#include "daemon_fixture.h"
#include "pebble_fixture.h"
#include "tlscert/tlscert.h"

extern char** environ;

namespace qova::cli::testing {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::writeText;
using tlscert::testing::Pebble;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string fingerprint(const std::string& cert) { return shell("openssl x509 -noout -fingerprint -in " + cert); }

// `qova` run as a child whose screen the test reads and whose keyboard it
// types on, as an operator at a terminal would.
class Interactive {
 public:
  explicit Interactive(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::vector<std::string> argv = {(qova::testing::buildDir() / "qova").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, raw[0], &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    keys_ = in[1];
    screen_ = out[0];
  }
  ~Interactive() {
    if (keys_ >= 0) ::close(keys_);
    if (screen_ >= 0) ::close(screen_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads the screen until `text` has shown `times` times (true) or the
  // child ends or the limit passes (false).
  bool waitFor(const std::string& text, size_t times, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(text) < times) {
      if (std::chrono::steady_clock::now() > deadline || !readSome(200)) return false;
    }
    return true;
  }
  void type(const std::string& text) { (void)!::write(keys_, text.data(), text.size()); }
  // Ends the input: what a run without a terminal, or from /dev/null, sees.
  void closeKeys() {
    if (keys_ >= 0) ::close(keys_);
    keys_ = -1;
  }
  // Reads to the end and returns the exit code (-1 when it did not end in time).
  int finish(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (readSome(200) || std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (readSome(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }
  const std::string& screen() const { return seen_; }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) ++n;
    return n;
  }

 private:
  bool readSome(int ms) {
    pollfd p{screen_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;  // nothing yet
    char buf[4096];
    ssize_t n = ::read(screen_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int keys_ = -1, screen_ = -1;
  std::string seen_;
};

// The value after `label` on its line of the screen.
std::string field(const std::string& screen, const std::string& label) {
  auto at = screen.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return screen.substr(at, screen.find('\n', at) - at);
}

TEST(TLSReal, ACMESiteThroughTheDaemonAndManualDNSIssue) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "/usr/sbin/php-fpm8.2");
  QOVA_REQUIRE_PEBBLE();
  Daemon d;
  config::Config cfg = d.stackConfig();
  const int httpPort = d.httpPort, httpsPort = d.httpsPort;
  config::Site shop;
  shop.Name = "shop";
  shop.Domains = {"shop.test"};
  shop.Root = (d.home / "www" / "shop").string();
  shop.Engine = config::kEngineLean;
  shop.TLS.Mode = config::kTlsacme;
  shop.TLS.Email = "ops@shop.test";
  shop.Enabled = true;
  cfg.Sites.push_back(shop);
  writeText(d.home / "www" / "shop" / "index.php", "<?php echo 'shop over tls';");
  d.writeConfig(cfg);

  // The authority validates HTTP-01 on the site's own listener.
  Pebble pebble(httpPort);
  ASSERT_EQ(pebble.failure(), "");
  pebble.use();  // the daemon and `tls issue` inherit the two variables
  writeText(d.home / "root.pem", pebble.issuingRoot());
  const std::string root = (d.home / "root.pem").string();
  auto https = [&] {
    return shell(fmt::format("curl -s --max-time 20 --cacert {} --resolve shop.test:{}:127.0.0.1 https://shop.test:{}/",
                             root, httpsPort, httpsPort));
  };

  d.start();
  ASSERT_TRUE(d.waitHealth()) << d.output();

  auto r = d.run({"up"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  std::string body;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       body != "shop over tls" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    body = https();
  }
  ASSERT_EQ(body, "shop over tls") << d.output() << pebble.log();
  EXPECT_EQ(pebble.orders(), 1);
  auto [cert, key] = tlscert::Paths(d.paths.CertsDir(), "shop");
  EXPECT_EQ(modeOf(key), 0600u);
  const fs::path acme = fs::path(d.paths.Data) / "acme";
  EXPECT_EQ(modeOf(acme / "account"), 0700u);

  // A new start with a fresh certificate orders nothing.
  ASSERT_EQ(d.run({"down"}).code, 0);
  r = d.run({"up"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(pebble.orders(), 1) << d.output();
  EXPECT_EQ(https(), "shop over tls");

  // On request it orders again, and nginx serves the new certificate.
  const std::string before = fingerprint(cert);
  r = d.run({"tls", "renew"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  EXPECT_EQ(r.out, "Issued/renewed 1 certificate(s).\n");
  EXPECT_EQ(pebble.orders(), 2);
  EXPECT_NE(fingerprint(cert), before);
  std::string served;
  for (int i = 0; i < 50 && served != fingerprint(cert); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    served =
        shell(fmt::format("openssl s_client -connect 127.0.0.1:{} -servername shop.test </dev/null 2>/dev/null "
                          "| openssl x509 -noout -fingerprint",
                          httpsPort));
  }
  EXPECT_EQ(served, fingerprint(cert));
  EXPECT_EQ(https(), "shop over tls");

  // HTTP-01 through a webroot without the daemon: the challenge files go
  // where the running nginx serves them for the site's names.
  const std::string challenge = (acme / "challenge").string();
  r = d.run({"tls", "issue", "--webroot", challenge, "--domain", "shop.test", "--email", "ops@shop.test", "--staging"});
  ASSERT_EQ(r.code, 0) << r.err << r.out << pebble.log();
  auto [web_cert, web_key] = tlscert::Paths(d.paths.CertsDir(), "shop.test");
  EXPECT_EQ(r.out, fmt::format("Requesting a certificate for [shop.test] from Let's Encrypt staging...\n"
                               "\nCertificate obtained:\n  cert: {}\n  key:  {}\n",
                               web_cert, web_key));
  EXPECT_EQ(pebble.orders(), 3);
  EXPECT_NE(
      shell(fmt::format("openssl verify -CAfile {} -untrusted {} {} 2>&1", root, web_cert, web_cert)).find(": OK"),
      std::string::npos);
  const fs::path tokens = fs::path(challenge) / ".well-known/acme-challenge";
  EXPECT_TRUE(!fs::exists(tokens) || fs::is_empty(tokens));  // the answers are taken away again

  // DNS-01 by hand, without the daemon: the operator reads the record off
  // the screen, sets it, and presses ENTER.
  ASSERT_EQ(d.run({"down"}).code, 0);
  // With both challenges named, DNS-01 is used and the webroot is left alone.
  const fs::path unusedWebroot = d.home / "unused-webroot";
  Interactive issue({"--home", d.home.path().string(), "tls", "issue", "--dns-manual", "--domain", "dns.test",
                     "--domain", "www.dns.test", "--email", "ops@dns.test", "--webroot", unusedWebroot.string()});
  // One conversation per name, one after the other.
  const std::string kPrompt = "press ENTER to let Let's Encrypt validate...\n";
  for (size_t shown = 1; shown <= 2; ++shown) {
    ASSERT_TRUE(issue.waitFor(kPrompt, shown, std::chrono::seconds(120))) << issue.screen();
    std::string prompt = issue.screen().substr(issue.screen().rfind("--- ACME DNS-01: create this TXT record ---"));
    pebble.setTxt(field(prompt, "  Name:  "), field(prompt, "  Value: "));
    issue.type("\n");
  }
  ASSERT_EQ(issue.finish(std::chrono::seconds(180)), 0) << issue.screen();
  auto [dns_cert, dns_key] = tlscert::Paths(d.paths.CertsDir(), "dns.test");
  const std::string screen = issue.screen();
  EXPECT_TRUE(
      screen.starts_with("Requesting a certificate for [dns.test www.dns.test] from Let's Encrypt production...\n"))
      << screen;
  EXPECT_EQ(issue.count("  Type:  TXT\n"), 2u);
  EXPECT_NE(screen.find("  Name:  _acme-challenge.www.dns.test\n"), std::string::npos);
  EXPECT_NE(screen.find("Challenge finished \u2014 you can now delete the TXT record: _acme-challenge.dns.test\n"),
            std::string::npos);
  EXPECT_TRUE(screen.ends_with(fmt::format("\nCertificate obtained:\n  cert: {}\n  key:  {}\n", dns_cert, dns_key)))
      << screen;
  EXPECT_NE(
      shell(fmt::format("openssl verify -CAfile {} -untrusted {} {} 2>&1", root, dns_cert, dns_cert)).find(": OK"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(unusedWebroot));
  EXPECT_EQ(modeOf(dns_key), 0600u);
  EXPECT_EQ(modeOf(dns_cert), 0644u);
  EXPECT_EQ(modeOf(acme), 0755u);  // nginx's workers still reach acme/challenge
  EXPECT_EQ(modeOf(acme / "account.key"), 0600u);
  EXPECT_EQ(modeOf(acme / "challenge"), 0755u);
}

// DNS-01 by hand with no operator: the input is at its end at once, so the
// command goes on by itself, contacts the authority and says what it waits
// for while it does.
TEST(TLSReal, ManualDNSIssueGoesOnAtEndOfInput) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PEBBLE();
  qova::testing::TempDir home;
  Pebble pebble(qova::testing::freePort());
  ASSERT_EQ(pebble.failure(), "");
  pebble.use();
  Interactive issue({"--home", home.path().string(), "tls", "issue", "--dns-manual", "--domain", "eof.test", "--email",
                     "ops@eof.test", "--staging"});
  issue.closeKeys();
  ASSERT_TRUE(issue.waitFor("press ENTER to let Let's Encrypt validate...\n", 1, std::chrono::seconds(120)))
      << issue.screen();
  // The record is set while the command waits for it to propagate.
  std::string prompt = issue.screen().substr(issue.screen().rfind("--- ACME DNS-01: create this TXT record ---"));
  pebble.setTxt(field(prompt, "  Name:  "), field(prompt, "  Value: "));
  ASSERT_EQ(issue.finish(std::chrono::seconds(180)), 0) << issue.screen() << pebble.log();
  const std::string screen = issue.screen();
  EXPECT_NE(screen.find("(end of input: continuing)\nWaiting 30 seconds before validation of eof.test...\n"
                        "Asking the certificate authority to validate eof.test...\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("  validation of eof.test: valid\n"), std::string::npos) << screen;
  EXPECT_EQ(pebble.orders(), 1);
  auto [cert, key] = tlscert::Paths(platform::Resolve(home.path().string()).CertsDir(), "eof.test");
  EXPECT_TRUE(fs::exists(cert)) << screen;
}

}  // namespace
}  // namespace qova::cli::testing
