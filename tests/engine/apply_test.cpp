// Writing the tree: stale files go, other files stay, a failed render
// touches nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "engine/renderer.h"
#include "fixture.h"

namespace qova::engine {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::TempDir;
using qova::testing::writeText;
using testing::makeSite;

// Every regular file under dir with its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by full path, so comparing two snapshots finds added, removed and changed files alike.
  // Folders aren't recorded.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = readText(e.path());
  }
  return out;
}

// Each test gets a new fixture object and with it an empty temporary folder, so files written by
// one test can't be seen by another.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Renderer::New();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with an unset
    // renderer.
    ASSERT_TRUE(r) << r.error().message();
    renderer_ = std::move(*r);
    layout_ = testing::testLayout(dir_.path(), "127.0.0.1:9000");
    // The ports only end up in the rendered text; no server is started, so fixed numbers can't
    // clash.
    cfg_ = testing::testConfig(8080, 8443, 8081);
  }
  TempDir dir_;
  Renderer renderer_;
  Layout layout_;
  config::Config cfg_;
};

// Applies twice to the same tree, with stray entries planted in between, and checks what the
// second run removes.
TEST_F(ApplyTest, ReplacesStaleFilesAndKeepsOthers) {
  cfg_.Sites = {makeSite("a", "hybrid", {"a.test"}, "/srv/a"), makeSite("b", "lean", {"b.test"}, "/srv/b")};
  ASSERT_TRUE(renderer_.Apply(cfg_, layout_));
  const std::string sites = layout_.nginxSitesDir();
  writeText(sites + "/old.conf", "stale");
  writeText(sites + "/notes.txt", "keep");
  // A folder whose name ends like a site file: cleaning by name alone would hit it, so it shows
  // that only files are removed.
  fs::create_directories(sites + "/keep.conf");
  // The layout has PHP 8.2 only, so a pool file for 7.4 belongs to no configured version.
  writeText(layout_.phpDir() + "/php-fpm-7.4.conf", "stale pool");

  cfg_.Sites[0].Engine = "lean";  // no hybrid site any more
  cfg_.Sites[1].Enabled = false;
  ASSERT_TRUE(renderer_.Apply(cfg_, layout_));

  EXPECT_TRUE(fs::exists(sites + "/a.conf"));
  EXPECT_FALSE(fs::exists(sites + "/b.conf"));
  EXPECT_FALSE(fs::exists(sites + "/old.conf"));
  EXPECT_FALSE(fs::exists(layout_.phpDir() + "/php-fpm-7.4.conf"));
  EXPECT_TRUE(fs::exists(sites + "/notes.txt"));
  EXPECT_TRUE(fs::is_directory(sites + "/keep.conf"));
  // Site a's Apache file from the first run has to go, but the folder has to remain: `is_empty`
  // throws on a missing path.
  EXPECT_TRUE(fs::is_empty(layout_.apacheSitesDir()));
  // httpd.conf lives one level up and is left from the earlier run.
  EXPECT_TRUE(fs::exists(layout_.ApacheConf()));
  EXPECT_TRUE(fs::exists(layout_.PHPIni()));
}

TEST_F(ApplyTest, WrittenFilesAreOwnerOnlyAndMatchRender) {
  cfg_.Sites = {makeSite("a", "lean", {"a.test"}, "/srv/a")};
  ASSERT_TRUE(renderer_.Apply(cfg_, layout_));
  // Rendering the same input again gives the expected text for each path, so the files on disk are
  // checked against it without fixed copies.
  auto files = renderer_.Render(cfg_, layout_);
  ASSERT_TRUE(files);
  for (const auto& [path, text] : *files) {
    EXPECT_EQ(readText(path), text) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  // Walks the whole temporary folder, since a leftover from an unfinished write could lie beside
  // any of the written files.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(ApplyTest, FailedRenderLeavesTheTreeUnchanged) {
  cfg_.Sites = {makeSite("a", "hybrid", {"a.test"}, "/srv/a")};
  ASSERT_TRUE(renderer_.Apply(cfg_, layout_));
  writeText(layout_.nginxSitesDir() + "/old.conf", "stale");
  auto before = snapshot(dir_.path());

  // Site a is still valid and only the new domain, with its semicolon, is refused. The stale
  // old.conf must survive too, which shows that cleaning doesn't start before every site has
  // rendered.
  cfg_.Sites.push_back(makeSite("b", "lean", {"b.test;"}, "/srv/b"));
  auto st = renderer_.Apply(cfg_, layout_);
  ASSERT_FALSE(st);
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(ApplyTest, WriteFailureNamesTheFile) {
  // A folder where php.ini should go makes the final rename fail.
  fs::create_directories(layout_.PHPIni());
  // Renaming a file over a folder fails even for root, so this works where a permission error
  // would not.
  auto st = renderer_.Apply(cfg_, layout_);
  ASSERT_FALSE(st);
  // Only the start is compared, because the rest comes from the system's error.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("write " + layout_.PHPIni() + ": "));
}

TEST(TemplatesTest, EveryTemplateParsesAndUnknownOnesFail) {
  auto r = Renderer::New();
  ASSERT_TRUE(r) << r.error().message();
  // The error has to carry the template's name, so a wrong name can be traced from the message
  // alone.
  auto text = r->exec("nope.tmpl", TemplateData{});
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().message(), ::testing::StartsWith("render nope.tmpl: "));
}

}  // namespace
}  // namespace qova::engine
