// Where the daemon may write a site's files: the lexical rules of a root,
// the administrator's home, the installation's own folders, links that lead
// elsewhere, and folders the web account cannot pass.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/account.h"
#include "sites/sites.h"
#include "testsupport.h"

namespace qova::sites {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Places the installation's folders inside a temporary directory, so the rules about them can be
// tested without a real installation. tmp_ comes first because folders_ is built from it.
class RootsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  config::InstallFolders folders_{(tmp_ / "config").string(), (tmp_ / "data").string(), (tmp_ / "log").string(),
                                  (tmp_ / "data/www").string()};
};

TEST_F(RootsTest, RefusedPlacesNameWhy) {
  fs::create_directories(tmp_ / "data/www");
  fs::create_directories(tmp_ / "srv");
  // Both links have harmless-looking paths under srv. They are refused only because the check also
  // judges the place a link leads to, even when the last part, such as "x", need not exist there.
  fs::create_directory_symlink("/etc", tmp_ / "srv/etc-link");
  fs::create_directory_symlink(tmp_ / "data", tmp_ / "srv/data-link");
  const struct {
    std::string root;
    std::string error;
  } cases[] = {
      {"/root", "lies in the administrator's home folder \"/root\""},
      {"/root/x", "lies in the administrator's home folder \"/root\""},
      {"/root/../root/.ssh", "lies in the administrator's home folder \"/root\""},
      {"/etc/nginx", "lies in the system folder \"/etc\""},
      {"relative/x", "invalid root"},
      {(tmp_ / "data").string(), "lies in the installation's data folder"},
      {(tmp_ / "config/x").string(), "lies in the installation's configuration folder"},
      {(tmp_ / "srv/etc-link/x").string(), "leads to \"/etc/x\": root \"/etc/x\" lies in the system folder"},
      {(tmp_ / "srv/data-link").string(), "lies in the installation's data folder"},
  };
  for (const auto& c : cases) {
    auto st = checkRootForWrite(c.root, folders_, "");
    ASSERT_FALSE(st) << c.root;
    // The wanted text is only a part of the message, since some messages also carry the random
    // temporary path.
    EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.root;
  }
}

TEST_F(RootsTest, AcceptedPlacesIncludeFoldersStillToBeMade) {
  fs::create_directories(tmp_ / "data/www");
  // The www folder lies inside the data folder yet is allowed, unlike the data folder itself.
  // "/rooted-elsewhere" begins with the letters of "/root" but is a different folder, so
  // comparison must go by whole path components.
  for (const std::string& root :
       {(tmp_ / "data/www/blog").string(), (tmp_ / "srv/new/site").string(), std::string("/rooted-elsewhere/x")}) {
    auto st = checkRootForWrite(root, folders_, "");
    EXPECT_TRUE(st) << root << ": " << st.error().message();
  }
}

TEST_F(RootsTest, TheWebAccountMustPassEveryFolderOnTheWay) {
  QOVA_REQUIRE_ROOT();
  if (!platform::lookupAccount(std::string(platform::kWebAccount))) GTEST_SKIP() << "no www-data account";
  const fs::path locked = tmp_ / "locked";
  fs::create_directories(locked / "inside");
  ::chmod(locked.c_str(), 0700);
  const std::string account(platform::kWebAccount);
  // The locked folder is tried as the root itself, as the parent of an existing folder and as the
  // parent of a missing one. In each case the message must name the locked folder, the one whose
  // mode has to change, rather than the root.
  for (const fs::path& root : {locked, locked / "inside", locked / "missing/site"}) {
    auto st = checkRootForWrite(root.string(), folders_, account);
    ASSERT_FALSE(st) << root;
    EXPECT_THAT(st.error().message(),
                HasSubstr(fmt::format("folder \"{}\" is not traversable by www-data (mode 0700)", locked.string())))
        << root;
    EXPECT_EQ(st.error().kind(), ErrorKind::Permission);
  }
  // The check only looks: a root that does not exist yet is judged by the folders that do, and is
  // not created along the way.
  EXPECT_FALSE(fs::exists(locked / "missing"));
  // Without an account (a daemon that is not root) only the places count.
  EXPECT_TRUE(checkRootForWrite((locked / "inside").string(), folders_, ""));
  ::chmod(locked.c_str(), 0755);
  // The same missing root that was refused above passes once others may enter its parent, so the
  // mode was the only obstacle.
  EXPECT_TRUE(checkRootForWrite((locked / "missing/site").string(), folders_, account));
}

}  // namespace
}  // namespace qova::sites
