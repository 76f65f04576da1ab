// Self-signed pairs: the fields nginx and browsers see, when a pair is kept
// and when it is replaced, and that a killed write never leaves nginx a
// certificate and key that do not belong together.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport.h"
#include "tlscert/internal.h"
#include "tlscert/tlscert.h"

namespace qova::tlscert {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::writeText;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string x509Text(const fs::path& cert) { return shell("openssl x509 -noout -text -in " + cert.string() + " 2>&1"); }

// A pair made by openssl with `days` of validity from now.
void opensslPair(const fs::path& dir, const std::string& name, int days) {
  int status = 0;
  shell(fmt::format("cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days {} "
                    "-subj /CN=old -keyout {}.key -out {}.crt 2>/dev/null",
                    dir.string(), days, name, name),
        &status);
  ASSERT_EQ(status, 0);
}

TEST(SelfSigned, HasTheFieldsOfTheTable) {
  TempDir d;
  auto made = EnsureSelfSigned((d / "certs").string(), "blog", {"blog.test", "127.0.0.1", "::1"});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->first, (d / "certs" / "blog.crt").string());
  EXPECT_EQ(made->second, (d / "certs" / "blog.key").string());
  std::string text = x509Text(made->first);
  EXPECT_NE(text.find("Issuer: O = QOVA Dezuv (self-signed), CN = blog.test"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: O = QOVA Dezuv (self-signed), CN = blog.test"), std::string::npos) << text;
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("DNS:blog.test, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << text;
  // Validity: an hour back, 825 days ahead.
  EXPECT_EQ(shell("openssl x509 -noout -checkend " + std::to_string(824 * 86400) + " -in " + made->first +
                  " >/dev/null; echo $?"),
            "0\n");
  EXPECT_EQ(shell("openssl x509 -noout -checkend " + std::to_string(826 * 86400) + " -in " + made->first +
                  " >/dev/null; echo $?"),
            "1\n");
  std::string key = readText(made->second);
  EXPECT_TRUE(key.starts_with("-----BEGIN EC PRIVATE KEY-----")) << key;
  EXPECT_EQ(readText(made->first).find("-----BEGIN CERTIFICATE-----"), 0u);
  EXPECT_EQ(modeOf(made->first), 0644u);
  EXPECT_EQ(modeOf(made->second), 0600u);
  EXPECT_EQ(modeOf(d / "certs"), 0755u);
  // Random serials: two pairs never share one.
  auto other = EnsureSelfSigned((d / "certs").string(), "shop", {"shop.test"});
  ASSERT_TRUE(other);
  EXPECT_NE(shell("openssl x509 -noout -serial -in " + made->first),
            shell("openssl x509 -noout -serial -in " + other->first));
}

TEST(SelfSigned, KeepsOrReplacesByWhatIsLeft) {
  struct Case {
    const char* name;
    int days;          // openssl pair with this validity; 0: the file below instead
    const char* file;  // content of the certificate file when days is 0
    bool kept;
  };
  const Case cases[] = {
      {"31 days left", 31, "", true},
      {"exactly 30 days", 30, "", false},
      {"10 days", 10, "", false},
      {"not PEM", 0, "hello", false},
      {"PEM but no certificate", 0, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (c.days > 0)
      opensslPair(d.path(), "s", c.days);
    else
      writeText(d / "s.crt", c.file);
    std::string before = readText(d / "s.crt");
    auto r = EnsureSelfSigned(d.path().string(), "s", {"s.test"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readText(d / "s.crt") == before, c.kept);
    EXPECT_TRUE(pairUsable(r->first, r->second));
  }
}

TEST(SelfSigned, AFreshCertificateIsKeptWhateverItsNames) {
  TempDir d;
  ASSERT_TRUE(EnsureSelfSigned(d.path().string(), "s", {"a.test"}));
  std::string before = readText(d / "s.crt");
  ASSERT_TRUE(EnsureSelfSigned(d.path().string(), "s", {"b.test", "c.test"}));
  EXPECT_EQ(readText(d / "s.crt"), before);
  // Without hosts: nothing to do is fine; something to do is not.
  ASSERT_TRUE(EnsureSelfSigned(d.path().string(), "s", {}));
  EXPECT_EQ(readText(d / "s.crt"), before);
  auto none = EnsureSelfSigned(d.path().string(), "other", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "at least one domain is required");
  EXPECT_FALSE(fs::exists(d / "other.crt"));
}

TEST(SelfSigned, AKeyThatDoesNotBelongIsReplacedAndALooseKeyTightened) {
  TempDir d;
  ASSERT_TRUE(EnsureSelfSigned(d.path().string(), "s", {"s.test"}));
  opensslPair(d.path(), "other", 90);
  fs::copy_file(d / "other.key", d / "s.key", fs::copy_options::overwrite_existing);
  std::string before = readText(d / "s.crt");
  ASSERT_TRUE(EnsureSelfSigned(d.path().string(), "s", {"s.test"}));
  EXPECT_NE(readText(d / "s.crt"), before);
  EXPECT_TRUE(pairUsable((d / "s.crt").string(), (d / "s.key").string()));

  fs::permissions(d / "s.key", fs::perms(0644));
  before = readText(d / "s.crt");
  ASSERT_TRUE(EnsureSelfSigned(d.path().string(), "s", {"s.test"}));
  EXPECT_EQ(readText(d / "s.crt"), before);
  EXPECT_EQ(modeOf(d / "s.key"), 0600u);
}

TEST(SelfSigned, NeedsIssuanceForSelfSignedStaleOrIncompletePairs) {
  TempDir d;
  auto [cert, key] = Paths(d.path().string(), "s");
  EXPECT_TRUE(needsIssuance(cert, key, {"s.test"}));  // missing
  ASSERT_TRUE(EnsureSelfSigned(d.path().string(), "s", {"s.test"}));
  EXPECT_TRUE(needsIssuance(cert, key, {"s.test"}));  // self-signed

  // A certificate signed by another authority for s.test and www.s.test.
  int status = 0;
  shell(
      fmt::format("cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 5 -subj /CN=ca "
                  "-keyout ca.key -out ca.pem 2>/dev/null && "
                  "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=s.test -keyout s.key -out "
                  "r.pem 2>/dev/null && "
                  "printf 'subjectAltName=DNS:s.test,DNS:www.s.test\\n' > e.cnf",
                  d.path().string()),
      &status);
  ASSERT_EQ(status, 0);
  auto issue = [&](int days) {
    shell(fmt::format(
        "cd {} && openssl x509 -req -in r.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days {} -extfile e.cnf "
        "-out s.crt 2>/dev/null",
        d.path().string(), days));
  };
  issue(60);
  EXPECT_FALSE(needsIssuance(cert, key, {"s.test"}));
  EXPECT_FALSE(needsIssuance(cert, key, {"WWW.s.test", "s.test"}));
  EXPECT_TRUE(needsIssuance(cert, key, {"s.test", "new.s.test"}));  // a configured name is missing
  issue(30);
  EXPECT_TRUE(needsIssuance(cert, key, {"s.test"}));  // 30 days or less
}

// A writer killed part-way leaves a pair that nginx can load: before the
// renames the old pair stays; between them the next check makes a new one.
TEST(SelfSigned, AKilledPairWriteNeverLeavesAMismatchInUse) {
  for (int step : {1, 2}) {
    SCOPED_TRACE(step);
    TempDir d;
    ASSERT_TRUE(EnsureSelfSigned(d.path().string(), "s", {"s.test"}));
    std::string oldCert = readText(d / "s.crt");
    std::string oldKey = readText(d / "s.key");
    pid_t pid = fork();
    if (pid == 0) {
      auto pkey = newP256Key();
      auto keyPem = ecKeyPem(pkey->get());
      (void)writePair((d / "s.crt").string(), "new cert", (d / "s.key").string(), *keyPem, [&](int at) {
        if (at == step) ::_exit(9);  // as abrupt as a kill: nothing runs after
      });
      ::_exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 9);
    EXPECT_EQ(readText(d / "s.crt"), oldCert);
    if (step == 1) {
      EXPECT_EQ(readText(d / "s.key"), oldKey);
      EXPECT_TRUE(pairUsable((d / "s.crt").string(), (d / "s.key").string()));
    } else {
      EXPECT_FALSE(pairUsable((d / "s.crt").string(), (d / "s.key").string()));
      ASSERT_TRUE(EnsureSelfSigned(d.path().string(), "s", {"s.test"}));
      EXPECT_TRUE(pairUsable((d / "s.crt").string(), (d / "s.key").string()));
    }
    EXPECT_EQ(modeOf(d / "s.key"), 0600u);
  }
}

}  // namespace
}  // namespace qova::tlscert
