/*
 * Tests how a configuration is read from disk and written back. A typical case takes one
 * handwritten YAML text, edits it, stores it in a temporary folder through the fixture and calls
 * Load, then checks the values held or the exact error. The saving cases call Save and look at
 * what is on disk afterwards, including the number of folder entries, so that a refused or failed
 * save is seen to leave nothing behind. The edits search for exact pieces of the shared text, so
 * changing that text can break cases that look unrelated.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "print.h"
#include "testsupport.h"

namespace qova::config {
namespace {

// A complete file in the shape an operator might write by hand.
constexpr std::string_view kMinimal = R"(# written by hand
server:
  listen: 0.0.0.0:8080
  https_listen: "[::]:8443"
  apache_loopback_port: 8081
  phpfpm_loopback_port: 9100
  postgres_port: 5433
  default_php_version: 8.3
panel:
  listen: 127.0.0.1:9444
backup:
  schedule: off
security:
  waf: off
sites:
  - name: blog
    domains: [blog.test]
    root: /srv/blog
    engine: lean
    php_version: 8.10
    tls: {mode: off}
    enabled: yes
)";

// gtest builds a new fixture object for every test, so no test sees a file that another one wrote.
class LoadTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Built from tmp_, so tmp_ must stay declared above it: members are initialised in declaration
  // order.
  std::string path = (tmp_ / "qova.yaml").string();

  // Goes through a real file instead of parsing the text directly, which is why the expected
  // errors can contain path.
  Result<Config> load(std::string_view text) {
    testing::writeText(path, std::string(text));
    return Load(path);
  }
};

// The text leaves out four ports and the schema version, and those come back filled. Other absent
// values keep their empty or zero state, so a reader can still tell that they were not set.
TEST_F(LoadTest, CompletesOnlyTheFourPortsAndTheSchema) {
  auto cfg = load(kMinimal);
  // gtest evaluates the streamed message only when the assertion fails, so error() is not called
  // on a successful result.
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->SchemaVersion, 1);
  EXPECT_EQ(cfg->Server.MariaDBPort, 3306);
  EXPECT_EQ(cfg->Server.RedisPort, 6379);
  EXPECT_EQ(cfg->Server.MailSMTPPort, 1025);
  EXPECT_EQ(cfg->Server.MailUIPort, 8025);
  EXPECT_EQ(cfg->Profile, "");  // not filled: readers take empty as dev
  EXPECT_EQ(cfg->Backup.Retention, 0);
  EXPECT_EQ(cfg->Server.ToolsListen, "");
}

// A reader that guesses types would turn 8.10 into the number 8.1 and off into false. Text fields
// must keep the characters as written, while yes in the boolean field enabled still counts as
// true.
TEST_F(LoadTest, PlainScalarsReadAsWrittenText) {
  auto cfg = load(kMinimal);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.DefaultPHPVersion, "8.3");
  EXPECT_EQ(cfg->Sites.at(0).PHPVersion, "8.10");
  EXPECT_EQ(cfg->Backup.Schedule, "off");
  EXPECT_EQ(cfg->Security.WAF, "off");
  EXPECT_EQ(cfg->Sites.at(0).TLS.Mode, "off");
  EXPECT_TRUE(cfg->Sites.at(0).Enabled);
}

// The second Load reads what Save wrote over the handwritten file, so the comparison covers both
// directions at once.
TEST_F(LoadTest, SavedValuesReadBackTheSame) {
  auto cfg = load(kMinimal);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(Save(path, *cfg));
  auto again = Load(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *cfg);
}

// Validation takes a signed port or leading zeros; nginx, the firewall and
// the health checks read the listeners, so they get the number, and a save
// writes it.
TEST_F(LoadTest, ListenerPortsAreHeldAsTheirNumber) {
  std::string text(kMinimal);
  auto replace = [&](const std::string& from, const std::string& to) {
    // Changes the first match only. A pattern that no longer occurs gives npos, and
    // std::string::replace then throws, so an outdated pattern cannot pass unnoticed.
    text.replace(text.find(from), from.size(), to);
  };
  replace("listen: 0.0.0.0:8080", "listen: 0.0.0.0:+51294");
  replace("\"[::]:8443\"", "\"[::]:+08443\"");
  replace("listen: 127.0.0.1:9444", "listen: 127.0.0.1:09444");
  // Puts a new line in front of default_php_version with the same two-space indent, which makes
  // tools_listen a key of server.
  replace("  default_php_version", "  tools_listen: \":+9445\"\n  default_php_version");
  auto cfg = load(text);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Listen, "0.0.0.0:51294");
  EXPECT_EQ(cfg->Server.HTTPSListen, "[::]:8443");
  EXPECT_EQ(cfg->Server.ToolsListen, ":9445");
  EXPECT_EQ(cfg->Panel.Listen, "127.0.0.1:9444");

  Config held = *cfg;
  // Set in memory after loading, so Load had no chance to rewrite it. The number must therefore
  // come from Save: +80 is held, 80 is written.
  held.Server.Listen = "0.0.0.0:+80";
  ASSERT_TRUE(Save(path, held));
  std::string saved = testing::readText(path);
  EXPECT_NE(saved.find("0.0.0.0:80"), std::string::npos) << saved;
  EXPECT_EQ(saved.find('+'), std::string::npos) << saved;
}

TEST_F(LoadTest, MissingListenerIsRefusedNotFilled) {
  std::string text(kMinimal);
  // 23 is the length of the erased line: two spaces, "listen: ", the twelve characters of the
  // address and the newline.
  text.erase(text.find("  listen: 0.0.0.0:8080\n"), 23);
  auto cfg = load(text);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "invalid config " + path + ": server.listen: expected host:port, got \"\": missing port in address");
}

TEST_F(LoadTest, SchemaVersions) {
  struct Case {
    std::string line;
    std::string error;  // empty: loads with schema 1
  };
  const Case cases[] = {
      {"schema_version: 0\n", ""},
      {"schema_version: 1\n", ""},
      {"schema_version: -3\n", ""},
      {"schema_version: 2\n", "config schema v2 is newer than supported v1; upgrade qova"},
      {"schema_version: 40\n", "config schema v40 is newer than supported v1; upgrade qova"},
  };
  for (const Case& c : cases) {
    auto cfg = load(c.line + std::string(kMinimal));
    if (c.error.empty()) {
      ASSERT_TRUE(cfg) << c.line << cfg.error().message();
      // Zero is treated like a missing key and becomes 1, whereas a negative version is kept as
      // read: -3 in, -3 held.
      EXPECT_EQ(cfg->SchemaVersion, c.line == "schema_version: -3\n" ? -3 : 1) << c.line;
    } else {
      ASSERT_FALSE(cfg) << c.line;
      // The whole message is compared, so a file that is too new gets no "invalid config" prefix
      // and no path.
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

TEST_F(LoadTest, UnknownKeysAreIgnoredAndDropOnSave) {
  std::string text(kMinimal);
  text += "future_feature:\n  nested: [1, 2]\n";
  // 7 is the length of "panel:\n", so the unknown key lands as the first entry inside panel.
  // Together with the block appended above, this covers unknown keys both nested and at the top
  // level.
  text.insert(text.find("panel:\n") + 7, "  theme: dark\n");
  auto cfg = load(text);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(Save(path, *cfg));
  std::string saved = testing::readText(path);
  EXPECT_EQ(saved.find("future_feature"), std::string::npos);
  EXPECT_EQ(saved.find("theme"), std::string::npos);
}

TEST_F(LoadTest, ReadFailureIsReturnedWithoutPrefix) {
  auto cfg = Load((tmp_ / "absent.yaml").string());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(cfg.error().message().starts_with("open ")) << cfg.error().message();
}

TEST_F(LoadTest, CheckFailureNamesThePath) {
  std::string text(kMinimal);
  // The accepted profile names are case-sensitive, so Dev is refused although dev is valid.
  text.insert(0, "profile: Dev\n");
  auto cfg = load(text);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "invalid config " + path + ": profile: invalid value \"Dev\" (want dev|prod)");
}

class SaveTest : public LoadTest {};

TEST_F(SaveTest, RefusedSaveLeavesTheFileByteIdentical) {
  const std::string original = std::string(kMinimal) + "# trailing comment\n";
  testing::writeText(path, original);
  Config bad = Default();
  bad.Security.WAF = "paranoid";
  auto st = Save(path, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "refusing to save invalid config: security.waf: invalid value \"paranoid\" (want "
            "off|detect|block|modsecurity)");
  EXPECT_EQ(testing::readText(path), original);
  // Counts the folder's entries. One means that only the configuration is there and no temporary
  // file stayed behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path()), {}), 1);
}

TEST_F(SaveTest, TextThatIsNotUTF8IsAMarshalFailure) {
  testing::writeText(path, "keep me\n");
  Config cfg = Default();
  // The byte 0xff cannot occur in UTF-8, so the value has no valid YAML text.
  cfg.Server.NginxVersion = "1.\xff";
  auto st = Save(path, cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("marshal config: ")) << st.error().message();
  EXPECT_EQ(testing::readText(path), "keep me\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path()), {}), 1);
}

TEST_F(SaveTest, WritesSchemaOneAndLeavesTheCallersValue) {
  Config cfg = Default();
  // Save writes schema 1 whatever the caller holds, and must do so without changing the caller's
  // object.
  cfg.SchemaVersion = 5;
  ASSERT_TRUE(Save(path, cfg));
  EXPECT_EQ(cfg.SchemaVersion, 5);
  EXPECT_TRUE(testing::readText(path).starts_with("schema_version: 1\n"));
}

TEST_F(SaveTest, FailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(Save(path, Default()));
  const std::string before = testing::readText(path);
  // A folder in the target's place makes the rename fail after the write.
  const std::string dirPath = (tmp_ / "taken").string();
  // The inner folder lets the test see later that the target was neither replaced nor emptied.
  std::filesystem::create_directories(dirPath + "/inside");
  Config cfg = Default();
  // Makes this configuration differ from the one saved first, so a write that reached the wrong
  // file would show up in the comparison with before.
  cfg.Profile = "prod";
  EXPECT_FALSE(Save(dirPath, cfg));
  EXPECT_TRUE(std::filesystem::is_directory(dirPath + "/inside"));
  EXPECT_EQ(testing::readText(path), before);
  // Only qova.yaml and the folder: the temporary file went away.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path()), {}), 2);
}

}  // namespace
}  // namespace qova::config
