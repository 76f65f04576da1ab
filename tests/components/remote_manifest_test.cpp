/*
 * Drives Manager's remote manifest refresh against a local HTTP server, with a fresh key pair for
 * each test. The fixture signs a body and keeps both texts in members that the handlers read at
 * request time, so the served document can change between refreshes. SetRemote takes the URL,
 * public key and cache path and adopts a valid cached pair at once; RefreshManifest then downloads
 * document and signature and returns true only if the artifact list changed. Tests observe
 * adoption through the nginx version that Resolve gives.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "components/manager.h"
#include "fixtures.h"
#include "platform/platform.h"
#include "sig/sig.h"
#include "testsupport.h"

namespace qova::components {
namespace {

using qova::testing::readText;
using qova::testing::TempDir;
using qova::testing::writeText;
using testing::HttpServer;
using testing::LogCapture;

// A remote catalogue with one entry for this platform, so adoption shows in
// Resolve ("remote" 9.9 instead of the built-in "system").
std::string remoteDoc(const std::string& comment = "first", const std::string& version = "9.9") {
  // The entry carries this build's own OS and architecture because Resolve on the manager looks
  // for the running platform. A different comment changes the bytes, and so the signature, but not
  // the artifact list.
  return R"({"_comment": ")" + comment + R"(", "artifacts": [{"component": "nginx", "version": ")" + version +
         R"(", "os": ")" + std::string(platform::kOS) + R"(", "arch": ")" + std::string(platform::kArch) +
         R"(", "channels": ["latest"], "url": "http://example.invalid/n.tgz", "sha256": "", "archive": "tgz",
         "strip_prefix": "", "exe": "sbin/nginx"}]})";
}

class RemoteManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = sig::GenerateKeypair();
    ASSERT_TRUE(kp);
    // Both halves are kept: setDoc signs with the private key, and SetRemote needs the matching
    // public key.
    keys_ = *kp;
    auto m = Manager::New((dir / "bin").string(), "", capture_.logger());
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
  }

  // Serves body at /manifest.json and its signature (of sig_body, default the
  // same bytes) at /manifest.json.sig.
  void serve(const std::string& body) {
    setDoc(body);
    // Captures this and reads doc_ on each request, so a later setDoc changes the answer without a
    // new route.
    http.server().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(doc_, "application/json");
    });
    http.server().Get("/manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(sigText_, "text/plain");
    });
  }

  // Changes what the served paths answer (handlers stay as registered).
  void setDoc(const std::string& body) {
    // Signs before storing, so doc_ and sigText_ change together or not at all. A failed ASSERT
    // leaves only this function; the calling test goes on with the old pair.
    auto signature = sig::Sign(body, keys_.privateKey);
    ASSERT_TRUE(signature);
    doc_ = body;
    sigText_ = *signature;
  }

  // The signature is cached beside this file under the same name plus ".sig".
  std::string cache() const { return (dir / "data" / "manifest.json").string(); }
  std::string resolvedNginx() const {
    // The placeholder turns "not found" into a readable mismatch where a dereference of the empty
    // result would be invalid.
    auto a = manager_->Resolve("nginx", "");
    return a ? a->Version : "(none)";
  }

  TempDir dir;
  LogCapture capture_;
  sig::Keypair keys_;
  std::unique_ptr<Manager> manager_;
  HttpServer http;
  std::string doc_;
  std::string sigText_;
};

TEST_F(RemoteManifest, NothingConfiguredMeansNoTraffic) {
  http.start();
  // URL and key are both required. Each half of this test leaves one of them empty, and the
  // refresh must then succeed with false, meaning nothing changed.
  manager_->SetRemote("", keys_.publicKey, cache());
  auto r = manager_->RefreshManifest(Context::background());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  manager_->SetRemote(http.url("/manifest.json"), "", cache());
  r = manager_->RefreshManifest(Context::background());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The server is running, so a stray request from either refresh would have been counted.
  EXPECT_EQ(http.requests(), 0);
}

TEST_F(RemoteManifest, AdoptsCachesAndReportsChangeOnlyForRealChanges) {
  serve(remoteDoc());
  http.start();
  // The baseline: before any refresh the built-in list answers, so the 9.9 below must come from
  // the remote document.
  EXPECT_EQ(resolvedNginx(), "system");
  manager_->SetRemote(http.url("/manifest.json"), keys_.publicKey, cache());
  auto r = manager_->RefreshManifest(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(resolvedNginx(), "9.9");
  // The cache holds the body byte for byte. Reformatted JSON would no longer match the signature
  // stored with it.
  EXPECT_EQ(readText(cache()), doc_);
  EXPECT_EQ(readText(cache() + ".sig"), sigText_);
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Only the comment and spacing differ: no change, but the cache is rewritten.
  std::string same = remoteDoc("second") + "\n\n";
  setDoc(same);
  r = manager_->RefreshManifest(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  // The body is replaced although the list is equal: the new signature covers the new bytes only,
  // so body and signature must be stored as a pair.
  EXPECT_EQ(readText(cache()), same);

  // A new process over the same cache adopts it at SetRemote.
  auto next = Manager::New((dir / "bin").string(), "", capture_.logger());
  ASSERT_TRUE(next);
  (*next)->SetRemote("", keys_.publicKey, cache());
  // With an empty URL there is nothing to download, so 9.9 can come only from the cached pair.
  EXPECT_EQ((*next)->Resolve("nginx", "")->Version, "9.9");
}

TEST_F(RemoteManifest, FollowsRedirects) {
  serve(remoteDoc());
  // Document and signature are redirected separately, one with httplib's default 302 and the other
  // with 301, so both kinds must be followed.
  http.server().Get("/moved/manifest.json",
                    [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/manifest.json"); });
  http.server().Get("/moved/manifest.json.sig", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/manifest.json.sig", 301);
  });
  http.start();
  manager_->SetRemote(http.url("/moved/manifest.json"), keys_.publicKey, cache());
  auto r = manager_->RefreshManifest(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST_F(RemoteManifest, FailuresLeaveManifestAndCacheAlone) {
  serve(remoteDoc());
  // 204 is in the success range but brings no document, so it must count as a failure.
  http.server().Get("/empty/manifest.json", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // No signature route exists under this path, so the second download gets a 404 and the document
  // alone is not enough.
  http.server().Get("/nosig/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc_, "application/json");
  });
  // The extra space leaves the JSON valid, so only the signature, made over doc_ without it, can
  // reject this body.
  http.server().Get("/badsig/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc_ + " ", "application/json");
  });
  http.server().Get("/badsig/manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(sigText_, "text/plain");
  });
  http.start();
  struct Case {
    std::string path;
    std::string want;
  };
  // The expected messages contain full server URLs, so the table is built after start.
  const Case cases[] = {
      {"/missing/manifest.json", "fetch manifest: GET " + http.url("/missing/manifest.json") + ": HTTP 404"},
      {"/empty/manifest.json", "fetch manifest: GET " + http.url("/empty/manifest.json") + ": HTTP 204"},
      {"/nosig/manifest.json", "fetch manifest signature: GET " + http.url("/nosig/manifest.json.sig") + ": HTTP 404"},
      {"/badsig/manifest.json", "manifest signature invalid (not from QOVA): signature verification failed"},
  };
  // One manager runs through all the cases. A failure that changed the list or wrote a cache file
  // would show here and also spoil the cases after it.
  for (const auto& c : cases) {
    manager_->SetRemote(http.url(c.path), keys_.publicKey, cache());
    auto r = manager_->RefreshManifest(Context::background());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(resolvedNginx(), "system");
    EXPECT_FALSE(std::filesystem::exists(cache())) << c.path;
  }
  // Unreachable server: the transport's reason behind the prefix.
  manager_->SetRemote("http://127.0.0.1:" + std::to_string(qova::testing::freePort()) + "/manifest.json",
                      keys_.publicKey, cache());
  auto r = manager_->RefreshManifest(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("fetch manifest: ")) << r.error().message();
}

// A valid signature does not excuse a broken document. Nothing is cached either, so the next start
// does not meet the same text again.
TEST_F(RemoteManifest, SignedButUnparsableIsRefused) {
  serve("{not json");
  http.start();
  manager_->SetRemote(http.url("/manifest.json"), keys_.publicKey, cache());
  auto r = manager_->RefreshManifest(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parse manifest: ")) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(RemoteManifest, EmptySignedListIsAdopted) {
  serve(R"({"artifacts": []})");
  http.start();
  manager_->SetRemote(http.url("/manifest.json"), keys_.publicKey, cache());
  auto r = manager_->RefreshManifest(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  // Going from the built-in list to an empty one is a real change, so the result is true. The
  // remote list replaces the built-in one and is not merged with it, hence no nginx or php
  // afterwards.
  EXPECT_TRUE(*r);
  EXPECT_FALSE(manager_->Resolve("nginx", ""));
  EXPECT_TRUE(manager_->Versions("php").empty());
}

TEST_F(RemoteManifest, BodyCapIsEightMebibytes) {
  std::string base = remoteDoc();
  // Trailing spaces keep the JSON valid while filling the body up to the limit of 8 * 1024 * 1024
  // = 8388608 bytes, which is still accepted.
  std::string exact = base + std::string(kManifestLimit - base.size(), ' ');
  ASSERT_EQ(exact.size(), 8388608u);
  serve(exact);
  http.start();
  manager_->SetRemote(http.url("/manifest.json"), keys_.publicKey, cache());
  auto r = manager_->RefreshManifest(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(resolvedNginx(), "9.9");

  // One byte over: cut at the cap, so the signature over the whole body fails.
  setDoc(exact + " ");
  // The first 8388608 bytes equal the body accepted above, but this signature was made over
  // 8388609 bytes.
  r = manager_->RefreshManifest(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "manifest signature invalid (not from QOVA): signature verification failed");
}

TEST_F(RemoteManifest, CachedCopyIsVerifiedAtEveryStart) {
  std::string body = remoteDoc();
  auto signature = sig::Sign(body, keys_.privateKey);
  ASSERT_TRUE(signature);

  // Tampered cache: a warning, and the built-in list stays.
  writeText(cache(), body + " ");
  writeText(cache() + ".sig", *signature + "\n");
  manager_->SetRemote("", keys_.publicKey, cache());
  EXPECT_EQ(resolvedNginx(), "system");
  EXPECT_TRUE(capture_.contains("cached manifest failed signature check; ignoring"));
  EXPECT_TRUE(capture_.contains("signature verification failed"));

  // Signature file missing: silently ignored.
  LogCapture quiet;
  // A manager with a log of its own, because capture_ already holds the warnings from the step
  // above.
  auto m2 = Manager::New((dir / "bin").string(), "", quiet.logger());
  ASSERT_TRUE(m2);
  writeText(cache(), body);
  std::filesystem::remove(cache() + ".sig");
  (*m2)->SetRemote("", keys_.publicKey, cache());
  EXPECT_EQ((*m2)->Resolve("nginx", "")->Version, "system");
  EXPECT_TRUE(quiet.lines->empty());

  // Intact pair (signature with a trailing line end): adopted.
  writeText(cache() + ".sig", *signature + "\r\n");
  (*m2)->SetRemote("", keys_.publicKey, cache());
  // This manager ignored the cache a moment ago, so SetRemote reads it on each call, not just on
  // the first.
  EXPECT_EQ((*m2)->Resolve("nginx", "")->Version, "9.9");

  // The same cache under another key is refused.
  auto other = sig::GenerateKeypair();
  ASSERT_TRUE(other);
  auto m3 = Manager::New((dir / "bin").string(), "", capture_.logger());
  ASSERT_TRUE(m3);
  (*m3)->SetRemote("", other->publicKey, cache());
  // Body and signature are still the intact pair that was just adopted; only the key differs.
  EXPECT_EQ((*m3)->Resolve("nginx", "")->Version, "system");
}

}  // namespace
}  // namespace qova::components
