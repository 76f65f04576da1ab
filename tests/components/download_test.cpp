#include <gtest/gtest.h>

#include "components/manager.h"
#include "fixtures.h"
#include "testsupport.h"

namespace qova::components {
namespace {

namespace fs = std::filesystem;
using qova::testing::read_text;
using qova::testing::TempDir;
using testing::demo_artifact;
using testing::EntryKind;
using testing::HttpServer;
using testing::LogCapture;
using testing::write_archive;

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // Downloads go to the system's temporary folder: point it at ours to see
    // that nothing stays behind.
    old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    fs::create_directories(tmp());
    setenv("TMPDIR", tmp().c_str(), 1);
    manager = Manager::NewWithManifest((dir / "bin").string(), "", {}, capture.logger());
    a = demo_artifact("1.0.0", "tgz");
    write_archive(dir / "demo.tgz", "tgz",
                  {{a.StripPrefix + "bin/demo", std::string(600000, 'd'), EntryKind::File, 0755}});
    body = read_text(dir / "demo.tgz");
    a.SHA256 = testing::sha256_of(dir / "demo.tgz");
    a.Source = "";
    http.server().Get("/binaries/demo.tgz", [this](const httplib::Request& req, httplib::Response& res) {
      user_agent = req.get_header_value("User-Agent");
      res.set_content(body, "application/gzip");
    });
    http.server().Get("/chunked/demo.tgz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/gzip", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        size_t n = std::min<size_t>(100000, body.size() - offset);
        sink.write(body.data() + offset, n);
        return true;
      });
    });
    http.server().Get("/moved/demo.tgz", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/binaries/demo.tgz");
    });
    http.start();
  }
  void TearDown() override {
    if (old_tmpdir.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }
  }
  fs::path tmp() const { return dir / "tmp"; }
  bool tmp_empty() const { return fs::is_empty(tmp()); }

  TempDir dir;
  std::string old_tmpdir;
  LogCapture capture;
  std::unique_ptr<Manager> manager;
  Artifact a;
  std::string body;
  std::string user_agent;
  HttpServer http;
  Context ctx = Context::background();
};

TEST_F(Download, VerifiedDownloadInstallsAndReportsProgress) {
  a.URL = http.url("/binaries/demo.tgz");
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto st = manager->Install(ctx, [&](int64_t done, int64_t total) { calls.emplace_back(done, total); }, a);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(manager->IsInstalled(a));
  EXPECT_EQ(user_agent, "QOVA-Dezuv/0.1 (+https://qova.dev)");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, static_cast<int64_t>(body.size()));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, static_cast<int64_t>(body.size()));
    if (i > 0) {
      EXPECT_GT(calls[i].first, calls[i - 1].first);
    }
  }
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Download, UnknownLengthIsMinusOneOnEveryCall) {
  a.URL = http.url("/chunked/demo.tgz");
  std::vector<int64_t> totals;
  int64_t last = 0;
  auto st = manager->Install(ctx, [&](int64_t done, int64_t total) {
    totals.push_back(total);
    last = done;
  }, a);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(totals.empty());
  for (auto t : totals) EXPECT_EQ(t, -1);
  EXPECT_EQ(last, static_cast<int64_t>(body.size()));
}

TEST_F(Download, RedirectIsFollowed) {
  a.URL = http.url("/moved/demo.tgz");
  auto st = manager->Install(ctx, nullptr, a);
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(Download, FailuresLeaveNothingBehind) {
  struct Case {
    std::string url;
    std::string sha;
    std::string want;
  };
  std::string bad_sha(64, 'f');
  std::string dead = "http://127.0.0.1:" + std::to_string(qova::testing::free_port()) + "/x.tgz";
  const Case cases[] = {
      {http.url("/missing.tgz"), a.SHA256, "download " + http.url("/missing.tgz") + ": HTTP 404"},
      {http.url("/binaries/demo.tgz"), bad_sha,
       "demo 1.0.0 checksum mismatch: got " + a.SHA256 + ", want " + bad_sha},
      {dead, a.SHA256, "download " + dead + ": "},
      {"file:///etc/passwd", a.SHA256, "download file:///etc/passwd: "},
  };
  for (const auto& c : cases) {
    Artifact e = a;
    e.URL = c.url;
    e.SHA256 = c.sha;
    auto st = manager->Install(ctx, nullptr, e);
    ASSERT_FALSE(st) << c.url;
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_FALSE(manager->IsInstalled(e));
    EXPECT_FALSE(fs::exists(manager->InstallDir(e)));
    EXPECT_TRUE(tmp_empty()) << c.url;
  }
}

TEST_F(Download, CancelledContextStopsTheDownload) {
  a.URL = http.url("/binaries/demo.tgz");
  Context cancelled = Context::background().with_cancel();
  cancelled.cancel();
  auto st = manager->Install(cancelled, nullptr, a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Canceled)) << st.error().message();
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Download, LocalSourceWinsOverTheAddress) {
  fs::create_directories(dir / "sources");
  fs::copy_file(dir / "demo.tgz", dir / "sources" / "demo.tgz");
  auto with_sources = Manager::NewWithManifest((dir / "bin").string(), (dir / "sources").string(), {},
                                               capture.logger());
  a.URL = http.url("/binaries/demo.tgz");
  a.Source = "demo.tgz";
  int before = http.requests();
  ASSERT_TRUE(with_sources->Install(ctx, nullptr, a));
  EXPECT_EQ(http.requests(), before);

  // The local archive is checked against the digest like a download.
  a.SHA256 = std::string(64, '1');
  auto st = with_sources->Install(ctx, nullptr, a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().find("checksum mismatch") != std::string::npos);
  EXPECT_EQ(http.requests(), before);
}

}  // namespace
}  // namespace qova::components
