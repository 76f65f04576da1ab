// The ACME client's pieces that need no authority: the account key, JWS
// signatures checked with OpenSSL's verifier, the challenge solvers and the
// operator's screen of the manual DNS-01 challenge.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport.h"
#include "tlscert/acme.h"
#include "tlscert/internal.h"
#include "tlscert/solvers.h"
#include "tlscert/tlscert.h"

namespace qova::tlscert {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qova::testing::readText;
using qova::testing::TempDir;
using qova::testing::writeText;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string unb64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n) - std::count(s.begin(), s.end(), '='));
  return out;
}

TEST(Base64url, EncodesWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
                                                       {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"foob", "Zm9vYg"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(b64url(in), out);
  EXPECT_TRUE(isB64url("abc-_XYZ09"));
  for (const char* bad : {"", "../etc", "a/b", "a.b", "a b", "a=", "tok\n"}) EXPECT_FALSE(isB64url(bad)) << bad;
}

TEST(AccountKey, IsMadeOnceAndReused) {
  TempDir d;
  std::string path = (d / "account.key").string();
  auto first = loadOrCreateAccountKey(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(readText(path).starts_with("-----BEGIN EC PRIVATE KEY-----"));
  auto again = loadOrCreateAccountKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(thumbprint(first->get()), thumbprint(again->get()));
}

TEST(AccountKey, ADamagedFileIsReplacedWithAPrivateOne) {
  for (const char* content : {"garbage", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"}) {
    TempDir d;
    std::string path = (d / "account.key").string();
    writeText(path, content);
    fs::permissions(path, fs::perms(0644));
    auto key = loadOrCreateAccountKey(path);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_NE(readText(path), content);
    EXPECT_EQ(modeOf(path), 0600u);
  }
}

TEST(Jws, IsAVerifiableES256SignatureWithTheKeyInItsHeader) {
  auto key = newP256Key();
  ASSERT_TRUE(key);
  json prot{{"alg", "ES256"}, {"nonce", "n1"}, {"url", "https://ca/x"}, {"jwk", jwk(key->get())}};
  auto jws = signJws(key->get(), prot, R"({"a":1})");
  ASSERT_TRUE(jws) << jws.error().message();
  json doc = json::parse(*jws);
  EXPECT_EQ(json::parse(unb64url(doc["protected"])), prot);
  EXPECT_EQ(unb64url(doc["payload"]), R"({"a":1})");
  std::string raw = unb64url(doc["signature"]);
  ASSERT_EQ(raw.size(), 64u);

  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  std::string input = doc["protected"].get<std::string>() + "." + doc["payload"].get<std::string>();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key->get());
  int ok = EVP_DigestVerify(md, der, derLen, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EXPECT_EQ(ok, 1);

  // POST-as-GET has an empty payload.
  auto get = signJws(key->get(), prot, "");
  ASSERT_TRUE(get);
  EXPECT_EQ(json::parse(*get)["payload"], "");
}

TEST(Jws, ThumbprintIsTheDigestOfTheCanonicalKey) {
  auto key = newP256Key();
  json k = jwk(key->get());
  std::string canonical = k.dump();
  EXPECT_TRUE(canonical.starts_with(R"({"crv":"P-256","kty":"EC","x":")")) << canonical;
  EXPECT_EQ(unb64url(k["x"]).size(), 32u);
  EXPECT_EQ(unb64url(k["y"]).size(), 32u);
  EXPECT_EQ(thumbprint(key->get()), b64url(sha256(canonical)));
  // RFC 8555 section 8.4: the TXT value is the digest of the key authorisation.
  EXPECT_EQ(dns01Value("tok.thumb"), b64url(sha256("tok.thumb")));
}

TEST(WebrootSolver, WritesTheTokenFileReadableAndRemovesIt) {
  TempDir d;
  WebrootSolver s((d / "root").string());
  ASSERT_TRUE(s.Present("a.test", "tok-_1", "tok-_1.thumb"));
  fs::path file = d / "root" / ".well-known" / "acme-challenge" / "tok-_1";
  EXPECT_EQ(readText(file), "tok-_1.thumb");
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(modeOf(file.parent_path()), 0755u);
  ASSERT_TRUE(s.CleanUp("a.test", "tok-_1", "tok-_1.thumb"));
  EXPECT_FALSE(fs::exists(file));
}

TEST(WebrootSolver, RefusesTokensThatAreNotBase64url) {
  TempDir d;
  WebrootSolver s((d / "root").string());
  for (const char* token : {"../../escape", "a/b", "", ".hidden"}) {
    auto st = s.Present("a.test", token, "x");
    ASSERT_FALSE(st) << token;
    EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
  }
  EXPECT_FALSE(fs::exists(d / "escape"));
}

TEST(ManualDNS, ShowsTheRecordAndWaitsForOneLine) {
  std::istringstream in("\nsecond line\n");
  std::ostringstream out;
  manualDNSProvider p(&in, &out);
  ASSERT_TRUE(p.Present("example.org", "tok", "tok.thumb"));
  std::string value = dns01Value("tok.thumb");
  EXPECT_EQ(out.str(),
            "\n"
            "--- ACME DNS-01: create this TXT record ---\n"
            "  Name:  _acme-challenge.example.org\n"
            "  Type:  TXT\n"
            "  Value: " +
                value +
                "\n"
                "(TTL: lowest available, e.g. 60s)\n"
                "\n"
                "Create it in your DNS host. Verify it is live before continuing, e.g.:\n"
                "  dig +short TXT _acme-challenge.example.org @1.1.1.1\n"
                "When it returns the value above, press ENTER to let Let's Encrypt validate...\n");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "second line");  // exactly one line was read

  out.str("");
  ASSERT_TRUE(p.CleanUp("example.org.", "tok", "tok.thumb"));
  EXPECT_EQ(out.str(), "\nChallenge finished — you can now delete the TXT record: _acme-challenge.example.org\n");
  EXPECT_EQ(p.settle(), std::chrono::seconds(30));
}

TEST(ManualDNS, EndOfInputOrNoInputEndsTheWait) {
  std::istringstream empty("");
  std::ostringstream out;
  EXPECT_TRUE(manualDNSProvider(&empty, &out).Present("a.test", "t", "t.k"));
  EXPECT_TRUE(manualDNSProvider(nullptr, &out).Present("a.test", "t", "t.k"));
}

TEST(ObtainACME, OrdersGoToTheChosenDirectoryUnlessATestOneIsSet) {
  struct Case {
    bool staging;
    std::string_view test;
    std::string_view want;
  };
  for (const auto& c : std::vector<Case>{
           {false, "", kProductionDirectory},
           {true, "", kStagingDirectory},
           {false, "https://127.0.0.1:14000/dir", "https://127.0.0.1:14000/dir"},
           {true, "https://127.0.0.1:14000/dir", "https://127.0.0.1:14000/dir"},
       }) {
    EXPECT_EQ(acmeDirectory(c.staging, c.test), c.want) << c.staging << " " << c.test;
  }
  EXPECT_NE(kProductionDirectory, kStagingDirectory);
}

TEST(ObtainACME, RefusesMissingEmailOrDomainsBeforeTouchingAnything) {
  TempDir d;
  ObtainRequest req{.email = "",
                    .domains = {"a.test"},
                    .webroot = (d / "w").string(),
                    .accountDir = (d / "acct").string(),
                    .certFile = (d / "c.crt").string(),
                    .keyFile = (d / "c.key").string()};
  auto st = ObtainACME(req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "acme: email is required");
  req.email = "ops@a.test";
  req.domains.clear();
  st = ObtainACME(req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "acme: at least one domain is required");
  EXPECT_FALSE(fs::exists(d / "acct"));
}

TEST(ObtainACME, MakesThePrivateAccountFolderOnlyBelowSharedOnes) {
  TempDir d;
  // Nothing answers here: the request fails after the folders are made.
  setenv(std::string(kTestDirectoryEnv).c_str(), "https://127.0.0.1:1/dir", 1);
  ObtainRequest req{.email = "ops@a.test",
                    .domains = {"a.test"},
                    .webroot = (d / "acme" / "challenge").string(),
                    .accountDir = (d / "acme" / "account").string(),
                    .certFile = (d / "certs" / "a.crt").string(),
                    .keyFile = (d / "certs" / "a.key").string()};
  auto st = ObtainACME(req);
  unsetenv(std::string(kTestDirectoryEnv).c_str());
  ASSERT_FALSE(st);
  EXPECT_EQ(modeOf(d / "acme"), 0755u);
  EXPECT_EQ(modeOf(d / "acme" / "account"), 0700u);
  EXPECT_EQ(modeOf(d / "acme" / "challenge"), 0755u);
  EXPECT_EQ(modeOf(d / "acme" / "account" / "account.key"), 0600u);
  EXPECT_FALSE(fs::exists(d / "certs" / "a.crt"));
}

}  // namespace
}  // namespace qova::tlscert
