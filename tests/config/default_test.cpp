/*
 * Checks the first start and later ones: LoadOrInit writes the default config when the file is
 * missing, and otherwise only reads what is there. A file that exists but cannot be used gives an
 * error and stays as it was.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "print.h"
#include "testsupport.h"

namespace qova::config {
namespace {

// Compared byte for byte, so a changed default, key order or quoting style shows up here. "off" is
// quoted because YAML 1.1 readers take the bare word as a boolean.
constexpr std::string_view kDefaultFile = R"(schema_version: 1
profile: dev
server:
  listen: "0.0.0.0:80"
  https_listen: "0.0.0.0:443"
  apache_loopback_port: 8080
  phpfpm_loopback_port: 9000
  postgres_port: 5432
  mariadb_port: 3306
  redis_port: 6379
  mail_smtp_port: 1025
  mail_ui_port: 8025
  default_php_version: latest
  tools_listen: "127.0.0.1:9445"
panel:
  listen: "127.0.0.1:9444"
  tls: false
database:
  enabled: false
backup:
  schedule: "off"
  retention: 7
security:
  waf: "off"
controller: {}
components: {}
sites: []
)";

TEST(Default, PassesValidate) {
  auto st = Default().Validate();
  EXPECT_TRUE(st) << st.error().message();
}

TEST(LoadOrInit, WritesTheDefaultFileWhenMissing) {
  testing::TempDir tmp;
  // The folder does not exist yet either: LoadOrInit creates it.
  const std::string path = (tmp / "home/config/qova.yaml").string();
  auto cfg = LoadOrInit(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(*cfg, Default());
  EXPECT_EQ(cfg->SchemaVersion, 1);
  EXPECT_EQ(testing::readText(path), kDefaultFile);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The wider mask 07777 also rules out the setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((tmp / "home/config").c_str(), &st), 0);
  // umask can be read only by setting it, so it is put back at once. With a mask of 027 the folder
  // is expected to be 0750.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "home/config"), {}), 1);
}

TEST(LoadOrInit, ReadsAnExistingFileAndNeverRewritesIt) {
  testing::TempDir tmp;
  const std::string path = (tmp / "qova.yaml").string();
  std::string text(kDefaultFile);
  // 12 is the length of "profile: dev". The added comment would be lost if the file were written
  // out again from the model.
  text.replace(text.find("profile: dev"), 12, "profile: prod  # hand edit");
  testing::writeText(path, text);
  auto cfg = LoadOrInit(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Profile, "prod");
  EXPECT_EQ(testing::readText(path), text);
}

TEST(LoadOrInit, OtherFailuresLeaveTheFileAlone) {
  testing::TempDir tmp;
  const std::string path = (tmp / "qova.yaml").string();
  // The file exists, so its error must not be mistaken for a missing file and answered with
  // defaults.
  const std::string text = "schema_version: 2\n";
  testing::writeText(path, text);
  auto cfg = LoadOrInit(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "config schema v2 is newer than supported v1; upgrade qova");
  EXPECT_EQ(testing::readText(path), text);
}

TEST(LoadOrInit, ReportsAFailedFirstWrite) {
  testing::TempDir tmp;
  // A regular file in the place of a parent folder makes creating the path fail.
  testing::writeText(tmp / "blocker", "a file where a folder should be");
  auto cfg = LoadOrInit((tmp / "blocker/config/qova.yaml").string());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(testing::readText(tmp / "blocker"), "a file where a folder should be");
}

TEST(LoadOrInit, MissingParentFolderIsInitialised) {
  testing::TempDir tmp;
  const std::string path = (tmp / "a/b/qova.yaml").string();
  ASSERT_TRUE(LoadOrInit(path));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

}  // namespace
}  // namespace qova::config
