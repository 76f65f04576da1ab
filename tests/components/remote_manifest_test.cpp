#include <sys/stat.h>

#include <gtest/gtest.h>

#include "components/manager.h"
#include "fixtures.h"
#include "platform/platform.h"
#include "sig/sig.h"
#include "testsupport.h"

namespace qova::components {
namespace {

using qova::testing::read_text;
using qova::testing::TempDir;
using qova::testing::write_text;
using testing::HttpServer;
using testing::LogCapture;

// A remote catalogue with one entry for this platform, so adoption shows in
// Resolve ("remote" 9.9 instead of the built-in "system").
std::string remote_doc(const std::string& comment = "first", const std::string& version = "9.9") {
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
    keys = *kp;
    auto m = Manager::New((dir / "bin").string(), "", capture.logger());
    ASSERT_TRUE(m) << m.error().message();
    manager = std::move(*m);
  }

  // Serves body at /manifest.json and its signature (of sig_body, default the
  // same bytes) at /manifest.json.sig.
  void serve(const std::string& body) {
    set_doc(body);
    http.server().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(doc, "application/json");
    });
    http.server().Get("/manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(sig_text, "text/plain");
    });
  }

  // Changes what the served paths answer (handlers stay as registered).
  void set_doc(const std::string& body) {
    auto signature = sig::Sign(body, keys.private_key);
    ASSERT_TRUE(signature);
    doc = body;
    sig_text = *signature;
  }

  std::string cache() const { return (dir / "data" / "manifest.json").string(); }
  std::string resolved_nginx() const {
    auto a = manager->Resolve("nginx", "");
    return a ? a->Version : "(none)";
  }

  TempDir dir;
  LogCapture capture;
  sig::Keypair keys;
  std::unique_ptr<Manager> manager;
  HttpServer http;
  std::string doc;
  std::string sig_text;
};

TEST_F(RemoteManifest, NothingConfiguredMeansNoTraffic) {
  http.start();
  manager->SetRemote("", keys.public_key, cache());
  auto r = manager->RefreshManifest(Context::background());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  manager->SetRemote(http.url("/manifest.json"), "", cache());
  r = manager->RefreshManifest(Context::background());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(http.requests(), 0);
}

TEST_F(RemoteManifest, AdoptsCachesAndReportsChangeOnlyForRealChanges) {
  serve(remote_doc());
  http.start();
  EXPECT_EQ(resolved_nginx(), "system");
  manager->SetRemote(http.url("/manifest.json"), keys.public_key, cache());
  auto r = manager->RefreshManifest(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(resolved_nginx(), "9.9");
  EXPECT_EQ(read_text(cache()), doc);
  EXPECT_EQ(read_text(cache() + ".sig"), sig_text);
  struct stat st{};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Only the comment and spacing differ: no change, but the cache is rewritten.
  std::string same = remote_doc("second") + "\n\n";
  set_doc(same);
  r = manager->RefreshManifest(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_text(cache()), same);

  // A new process over the same cache adopts it at SetRemote.
  auto next = Manager::New((dir / "bin").string(), "", capture.logger());
  ASSERT_TRUE(next);
  (*next)->SetRemote("", keys.public_key, cache());
  EXPECT_EQ((*next)->Resolve("nginx", "")->Version, "9.9");
}

TEST_F(RemoteManifest, FollowsRedirects) {
  serve(remote_doc());
  http.server().Get("/moved/manifest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/manifest.json");
  });
  http.server().Get("/moved/manifest.json.sig", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/manifest.json.sig", 301);
  });
  http.start();
  manager->SetRemote(http.url("/moved/manifest.json"), keys.public_key, cache());
  auto r = manager->RefreshManifest(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST_F(RemoteManifest, FailuresLeaveManifestAndCacheAlone) {
  serve(remote_doc());
  http.server().Get("/empty/manifest.json", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  http.server().Get("/nosig/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc, "application/json");
  });
  http.server().Get("/badsig/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc + " ", "application/json");
  });
  http.server().Get("/badsig/manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(sig_text, "text/plain");
  });
  http.start();
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/missing/manifest.json", "fetch manifest: GET " + http.url("/missing/manifest.json") + ": HTTP 404"},
      {"/empty/manifest.json", "fetch manifest: GET " + http.url("/empty/manifest.json") + ": HTTP 204"},
      {"/nosig/manifest.json",
       "fetch manifest signature: GET " + http.url("/nosig/manifest.json.sig") + ": HTTP 404"},
      {"/badsig/manifest.json", "manifest signature invalid (not from QOVA): signature verification failed"},
  };
  for (const auto& c : cases) {
    manager->SetRemote(http.url(c.path), keys.public_key, cache());
    auto r = manager->RefreshManifest(Context::background());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(resolved_nginx(), "system");
    EXPECT_FALSE(std::filesystem::exists(cache())) << c.path;
  }
  // Unreachable server: the transport's reason behind the prefix.
  manager->SetRemote("http://127.0.0.1:" + std::to_string(qova::testing::free_port()) + "/manifest.json",
                     keys.public_key, cache());
  auto r = manager->RefreshManifest(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("fetch manifest: ")) << r.error().message();
}

TEST_F(RemoteManifest, SignedButUnparsableIsRefused) {
  serve("{not json");
  http.start();
  manager->SetRemote(http.url("/manifest.json"), keys.public_key, cache());
  auto r = manager->RefreshManifest(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parse manifest: ")) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(RemoteManifest, EmptySignedListIsAdopted) {
  serve(R"({"artifacts": []})");
  http.start();
  manager->SetRemote(http.url("/manifest.json"), keys.public_key, cache());
  auto r = manager->RefreshManifest(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(manager->Resolve("nginx", ""));
  EXPECT_TRUE(manager->Versions("php").empty());
}

TEST_F(RemoteManifest, BodyCapIsEightMebibytes) {
  std::string base = remote_doc();
  std::string exact = base + std::string(kManifestLimit - base.size(), ' ');
  ASSERT_EQ(exact.size(), 8388608u);
  serve(exact);
  http.start();
  manager->SetRemote(http.url("/manifest.json"), keys.public_key, cache());
  auto r = manager->RefreshManifest(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(resolved_nginx(), "9.9");

  // One byte over: cut at the cap, so the signature over the whole body fails.
  set_doc(exact + " ");
  r = manager->RefreshManifest(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "manifest signature invalid (not from QOVA): signature verification failed");
}

TEST_F(RemoteManifest, CachedCopyIsVerifiedAtEveryStart) {
  std::string body = remote_doc();
  auto signature = sig::Sign(body, keys.private_key);
  ASSERT_TRUE(signature);

  // Tampered cache: a warning, and the built-in list stays.
  write_text(cache(), body + " ");
  write_text(cache() + ".sig", *signature + "\n");
  manager->SetRemote("", keys.public_key, cache());
  EXPECT_EQ(resolved_nginx(), "system");
  EXPECT_TRUE(capture.contains("cached manifest failed signature check; ignoring"));
  EXPECT_TRUE(capture.contains("signature verification failed"));

  // Signature file missing: silently ignored.
  LogCapture quiet;
  auto m2 = Manager::New((dir / "bin").string(), "", quiet.logger());
  ASSERT_TRUE(m2);
  write_text(cache(), body);
  std::filesystem::remove(cache() + ".sig");
  (*m2)->SetRemote("", keys.public_key, cache());
  EXPECT_EQ((*m2)->Resolve("nginx", "")->Version, "system");
  EXPECT_TRUE(quiet.lines->empty());

  // Intact pair (signature with a trailing line end): adopted.
  write_text(cache() + ".sig", *signature + "\r\n");
  (*m2)->SetRemote("", keys.public_key, cache());
  EXPECT_EQ((*m2)->Resolve("nginx", "")->Version, "9.9");

  // The same cache under another key is refused.
  auto other = sig::GenerateKeypair();
  ASSERT_TRUE(other);
  auto m3 = Manager::New((dir / "bin").string(), "", capture.logger());
  ASSERT_TRUE(m3);
  (*m3)->SetRemote("", other->public_key, cache());
  EXPECT_EQ((*m3)->Resolve("nginx", "")->Version, "system");
}

}  // namespace
}  // namespace qova::components
