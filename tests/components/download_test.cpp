/*
 * Installs a small archive from a local HTTP server and checks what the manager fetches, reports
 * and leaves on disk. The fixture builds the archive, takes its digest and serves the same bytes
 * with a known length, in chunks and behind a redirect. Each test then points the artifact at one
 * of these addresses, or at a broken one, and calls Install. TMPDIR is redirected to a folder of
 * the fixture's own, so leftovers of a download can be seen.
 */
#include <gtest/gtest.h>

#include "components/manager.h"
#include "fixtures.h"
#include "testsupport.h"

namespace qova::components {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::TempDir;
using testing::demoArtifact;
using testing::EntryKind;
using testing::HttpServer;
using testing::LogCapture;
using testing::writeArchive;

class Download : public ::testing::Test {
 protected:
  // The order matters: the temporary folder must exist before downloads use it, and the archive
  // must be written before its bytes and digest are read.
  void SetUp() override {
    // Downloads go to the system's temporary folder: point it at ours to see
    // that nothing stays behind.
    oldTmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    fs::create_directories(tmp());
    setenv("TMPDIR", tmp().c_str(), 1);
    manager_ = Manager::NewWithManifest((dir / "bin").string(), "", {}, capture_.logger());
    a_ = demoArtifact("1.0.0", "tgz");
    writeArchive(dir / "demo.tgz", "tgz",
                 {{a_.StripPrefix + "bin/demo", std::string(600000, 'd'), EntryKind::File, 0755}});
    body_ = readText(dir / "demo.tgz");
    // Taken from the archive just written, so the digest matches the bytes the server sends.
    a_.SHA256 = testing::sha256Of(dir / "demo.tgz");
    // No local source, so Install has to use the address.
    a_.Source = "";
    http.server().Get("/binaries/demo.tgz", [this](const httplib::Request& req, httplib::Response& res) {
      userAgent_ = req.get_header_value("User-Agent");
      res.set_content(body_, "application/gzip");
    });
    http.server().Get("/chunked/demo.tgz", [this](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with the offset reached so far until it calls done(). A
      // chunked reply has no Content-Length, which is what makes the total unknown.
      res.set_chunked_content_provider("application/gzip", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= body_.size()) {
          sink.done();
          return true;
        }
        size_t n = std::min<size_t>(100000, body_.size() - offset);
        sink.write(body_.data() + offset, n);
        return true;
      });
    });
    http.server().Get("/moved/demo.tgz",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/binaries/demo.tgz"); });
    http.start();
  }
  void TearDown() override {
    // An empty string stands for a variable that was not set, so it is removed here and not set to
    // "".
    if (oldTmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    }
  }
  fs::path tmp() const { return dir / "tmp"; }
  bool tmpEmpty() const { return fs::is_empty(tmp()); }

  TempDir dir;
  std::string oldTmpdir_;
  LogCapture capture_;
  std::unique_ptr<Manager> manager_;
  Artifact a_;
  std::string body_;
  std::string userAgent_;
  // Declared after the body and user agent, so it is destroyed before them; its handlers use both
  // through this.
  HttpServer http;
  Context ctx = Context::background();
};

// The total must equal the archive size on each call, and the bytes done must grow strictly, so a
// repeated report of the same count fails. The last report must reach the full size.
TEST_F(Download, VerifiedDownloadInstallsAndReportsProgress) {
  a_.URL = http.url("/binaries/demo.tgz");
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto st = manager_->Install(
      ctx, [&](int64_t done, int64_t total) { calls.emplace_back(done, total); }, a_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(manager_->IsInstalled(a_));
  EXPECT_EQ(userAgent_, "QOVA-Dezuv/0.1 (+https://qova.dev)");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, static_cast<int64_t>(body_.size()));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, static_cast<int64_t>(body_.size()));
    if (i > 0) {
      EXPECT_GT(calls[i].first, calls[i - 1].first);
    }
  }
  EXPECT_TRUE(tmpEmpty());
}

// Without a stated length the total is -1 throughout, including the last call, while the bytes
// done still reach the full size.
TEST_F(Download, UnknownLengthIsMinusOneOnEveryCall) {
  a_.URL = http.url("/chunked/demo.tgz");
  std::vector<int64_t> totals;
  int64_t last = 0;
  auto st = manager_->Install(
      ctx,
      [&](int64_t done, int64_t total) {
        totals.push_back(total);
        last = done;
      },
      a_);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(totals.empty());
  for (auto t : totals) EXPECT_EQ(t, -1);
  EXPECT_EQ(last, static_cast<int64_t>(body_.size()));
}

TEST_F(Download, RedirectIsFollowed) {
  a_.URL = http.url("/moved/demo.tgz");
  // Also shows that Install works without a progress function.
  auto st = manager_->Install(ctx, nullptr, a_);
  ASSERT_TRUE(st) << st.error().message();
}

// Covers a missing file, a wrong digest, a port where nothing listens and a scheme other than
// HTTP. In each case nothing may be installed and the temporary folder must be empty.
TEST_F(Download, FailuresLeaveNothingBehind) {
  struct Case {
    std::string url;
    std::string sha;
    std::string want;
  };
  std::string badSha(64, 'f');
  std::string dead = "http://127.0.0.1:" + std::to_string(qova::testing::freePort()) + "/x.tgz";
  const Case cases[] = {
      {http.url("/missing.tgz"), a_.SHA256, "download " + http.url("/missing.tgz") + ": HTTP 404"},
      {http.url("/binaries/demo.tgz"), badSha, "demo 1.0.0 checksum mismatch: got " + a_.SHA256 + ", want " + badSha},
      {dead, a_.SHA256, "download " + dead + ": "},
      {"file:///etc/passwd", a_.SHA256, "download file:///etc/passwd: "},
  };
  for (const auto& c : cases) {
    // A copy, so each case changes only the address and the digest.
    Artifact e = a_;
    e.URL = c.url;
    e.SHA256 = c.sha;
    auto st = manager_->Install(ctx, nullptr, e);
    ASSERT_FALSE(st) << c.url;
    // Only the start is compared, because the last two cases end in a cause whose wording is left
    // open.
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_FALSE(manager_->IsInstalled(e));
    EXPECT_FALSE(fs::exists(manager_->InstallDir(e)));
    EXPECT_TRUE(tmpEmpty()) << c.url;
  }
}

TEST_F(Download, CancelledContextStopsTheDownload) {
  a_.URL = http.url("/binaries/demo.tgz");
  Context cancelled = Context::background().withCancel();
  // Cancelled before Install starts. The address is valid, so the cancellation is the only reason
  // to fail.
  cancelled.cancel();
  auto st = manager_->Install(cancelled, nullptr, a_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Canceled)) << st.error().message();
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(Download, LocalSourceWinsOverTheAddress) {
  fs::create_directories(dir / "sources");
  fs::copy_file(dir / "demo.tgz", dir / "sources" / "demo.tgz");
  auto withSources =
      Manager::NewWithManifest((dir / "bin").string(), (dir / "sources").string(), {}, capture_.logger());
  a_.URL = http.url("/binaries/demo.tgz");
  a_.Source = "demo.tgz";
  // The address would work too, so an unchanged request count is what proves that the local file
  // was used.
  int before = http.requests();
  ASSERT_TRUE(withSources->Install(ctx, nullptr, a_));
  EXPECT_EQ(http.requests(), before);

  // The local archive is checked against the digest like a download.
  a_.SHA256 = std::string(64, '1');
  // Only the digest differs from the install that just succeeded. The archive is checked again,
  // and the mismatch is an error, not a reason to try the address, as the request count shows.
  auto st = withSources->Install(ctx, nullptr, a_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().find("checksum mismatch") != std::string::npos);
  EXPECT_EQ(http.requests(), before);
}

}  // namespace
}  // namespace qova::components
