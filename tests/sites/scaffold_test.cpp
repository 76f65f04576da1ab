/*
 * Runs Add with scaffolding on real temporary folders and inspects what lands in them. The profile
 * decides whether info.php comes with the index page, while files already present decide what is
 * left out. Later tests cover symbolic links, which must not lead writes elsewhere, and run the
 * generated page through PHP where it is installed.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "sites/sites.h"
#include "testsupport.h"

namespace qova::sites {
namespace {

namespace fs = std::filesystem;

Result<config::Site> addScaffolded(config::Config& cfg, const std::string& www, const std::string& name) {
  AddOptions opts;
  opts.Name = name;
  opts.Scaffold = true;
  return Add(cfg, www, opts);
}

// Keeps the setuid, setgid and sticky bits along with the permissions, so an unexpected special
// bit fails the comparison too. A failed stat is recorded without stopping, as fatal assertions
// need a void function.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Scaffold, DevGetsIndexAndInfo) {
  testing::TempDir tmp;
  config::Config cfg = config::Default();  // profile dev
  auto site = addScaffolded(cfg, (tmp / "www").string(), "blog");
  ASSERT_TRUE(site) << site.error().message();
  const fs::path root = site->Root;
  EXPECT_EQ(testing::readText(root / "info.php"), "<?php phpinfo();\n");
  const std::string index = testing::readText(root / "index.php");
  EXPECT_NE(index.find("It works — QOVA Dezuv"), std::string::npos);
  EXPECT_NE(index.find("href=\"info.php\""), std::string::npos);
  // The process umask can only be read by setting it, so it is set to zero and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(root / "index.php"), 0644u);
  EXPECT_EQ(modeOf(root / "info.php"), 0644u);
  // The files are expected at exactly 0644 whatever the umask, but the folder follows it: with a
  // umask of 027 it would be 0750.
  EXPECT_EQ(modeOf(root), 0755u & ~mask);
}

TEST(Scaffold, ProdGetsNoInfoPageAndNoLinkToIt) {
  testing::TempDir tmp;
  config::Config cfg = config::Default();
  cfg.Profile = "prod";
  auto site = addScaffolded(cfg, (tmp / "www").string(), "shop");
  ASSERT_TRUE(site) << site.error().message();
  const fs::path root = site->Root;
  EXPECT_FALSE(fs::exists(root / "info.php"));
  const std::string index = testing::readText(root / "index.php");
  EXPECT_NE(index.find("It works."), std::string::npos);
  // The page must not mention info.php either, or it would offer a link to a file that this
  // profile does not create.
  EXPECT_EQ(index.find("info.php"), std::string::npos);
}

TEST(Scaffold, ExistingFilesAreNeverTouched) {
  testing::TempDir tmp;
  const fs::path root = tmp / "www/blog";
  // Only index.php exists beforehand. The missing info.php is still added next to it, so presence
  // is judged file by file.
  testing::writeText(root / "index.php", "<?php echo 'mine';\n");
  config::Config cfg = config::Default();
  auto site = addScaffolded(cfg, (tmp / "www").string(), "blog");
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(testing::readText(root / "index.php"), "<?php echo 'mine';\n");
  EXPECT_EQ(testing::readText(root / "info.php"), "<?php phpinfo();\n");
}

TEST(Scaffold, AFolderWithAStaticFrontPageGetsNoStarterFiles) {
  for (const char* page : {"index.html", "index.htm"}) {
    // A fresh folder for each page name keeps the first page from deciding the outcome of the
    // second.
    testing::TempDir tmp;
    const fs::path root = tmp / "www/blog";
    // Unlike an existing index.php, a static front page holds back both starter files.
    testing::writeText(root / page, "<h1>mine</h1>");
    config::Config cfg = config::Default();  // dev: info.php would come too
    auto site = addScaffolded(cfg, (tmp / "www").string(), "blog");
    ASSERT_TRUE(site) << site.error().message();
    EXPECT_FALSE(fs::exists(root / "index.php")) << page;
    EXPECT_FALSE(fs::exists(root / "info.php")) << page;
    EXPECT_EQ(testing::readText(root / page), "<h1>mine</h1>");
  }
}

TEST(Scaffold, ALaterProfileChangeLeavesTheFilesAlone) {
  testing::TempDir tmp;
  config::Config cfg = config::Default();
  cfg.Profile = "prod";
  ASSERT_TRUE(addScaffolded(cfg, (tmp / "www").string(), "a"));
  // Kept as the reference: the index made under prod has no link to info.php and must still read
  // the same after the second scaffold.
  const std::string prodIndex = testing::readText(tmp / "www/a/index.php");
  // Switching to dev and scaffolding the same root again (a new site over
  // the same folder) adds the missing info.php, but keeps the old index.
  cfg.Profile = "dev";
  // Options are built by hand because the helper cannot set a root, and the name must differ since
  // "a" is taken.
  AddOptions opts;
  opts.Name = "b";
  opts.Root = (tmp / "www/a").string();
  opts.Scaffold = true;
  ASSERT_TRUE(Add(cfg, (tmp / "www").string(), opts));
  EXPECT_EQ(testing::readText(tmp / "www/a/index.php"), prodIndex);
  EXPECT_TRUE(fs::exists(tmp / "www/a/info.php"));
}

TEST(Scaffold, DanglingLinkIsNotFollowed) {
  testing::TempDir tmp;
  const fs::path root = tmp / "www/blog";
  fs::create_directories(root);
  // The link's target does not exist, so a plain existence test would report index.php as missing,
  // and opening it for writing could create the file outside the root. Add still succeeds.
  fs::create_symlink(tmp / "outside.php", root / "index.php");
  config::Config cfg = config::Default();
  ASSERT_TRUE(addScaffolded(cfg, (tmp / "www").string(), "blog"));
  EXPECT_FALSE(fs::exists(tmp / "outside.php"));
}

// A folder on the way that is a link in a folder other accounts may write
// in (here the temporary folder) could be swapped at any moment: the root
// is refused rather than written through it.
TEST(Scaffold, ALinkOnTheWayThatOthersCanChangeIsRefused) {
  testing::TempDir tmp;
  // The blog folder already exists behind the link, so a write that followed it would succeed and
  // leave an index.php there for the check below to find.
  fs::create_directories(tmp / "elsewhere/blog");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "www");
  config::Config cfg = config::Default();
  auto site = addScaffolded(cfg, (tmp / "www").string(), "blog");
  ASSERT_FALSE(site);
  EXPECT_NE(site.error().message().find("reached through symbolic link"), std::string::npos) << site.error().message();
  EXPECT_FALSE(fs::exists(tmp / "elsewhere/blog/index.php"));
  EXPECT_TRUE(cfg.Sites.empty());
}

TEST(Scaffold, StarterPageRunsUnderPHP) {
  QOVA_REQUIRE_PROGRAMS("php");
  testing::TempDir tmp;
  config::Config cfg = config::Default();
  auto site = addScaffolded(cfg, (tmp / "www").string(), "blog");
  ASSERT_TRUE(site) << site.error().message();
  int status = 0;
  // The -n option makes PHP ignore its ini files, so local settings cannot alter the output.
  std::string out = testing::shell("php -n " + site->Root + "/index.php", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("<h1>🟢 It works.</h1>"), std::string::npos) << out;
  EXPECT_NE(out.find("<strong>QOVA Dezuv</strong>"), std::string::npos) << out;
  EXPECT_NE(out.find("via <code>cli</code>"), std::string::npos) << out;
  // A leftover opening tag would mean that part of the page was printed as text instead of being
  // executed.
  EXPECT_EQ(out.find("<?"), std::string::npos) << out;
}

}  // namespace
}  // namespace qova::sites
