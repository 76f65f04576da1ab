/*
 * Checks the answers that the config model derives from its raw fields: which database engines run
 * and which is the default, which PHP version a site gets, and which words the enumerations
 * accept. The values are set directly in code, so no file or parser is involved.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace qova::config {
namespace {

using List = std::vector<std::string>;

TEST(DatabaseConfig, EnginesTable) {
  struct Case {
    bool enabled;
    std::string engine;
    List engines;
    List wantEnabled;
    std::string wantDefault;
    std::string wantName;
  };
  // A non-empty engines list overrides the single engine. The result has a fixed order without
  // repeats: mariadb, postgres, mariadb gives postgres, mariadb. With engine mariadb but only
  // postgres listed, the default is postgres while EngineName still says mariadb. Unknown or
  // differently cased names are dropped, and with nothing enabled the default stays postgres.
  const Case cases[] = {
      {true, "", {}, {"postgres"}, "postgres", "postgres"},
      {true, "mariadb", {}, {"mariadb"}, "mariadb", "mariadb"},
      {true, "", {"mariadb", "postgres", "mariadb"}, {"postgres", "mariadb"}, "postgres", "postgres"},
      {true, "mariadb", {"postgres"}, {"postgres"}, "postgres", "mariadb"},
      {true, "mariadb", {"postgres", "mariadb"}, {"postgres", "mariadb"}, "mariadb", "mariadb"},
      {true, "", {"mariadb"}, {"mariadb"}, "mariadb", "postgres"},
      {true, "", {"MariaDB", "oracle"}, {}, "postgres", "postgres"},
      {false, "mariadb", {"mariadb"}, {}, "postgres", "mariadb"},
      {false, "", {}, {}, "postgres", "postgres"},
  };
  for (const Case& c : cases) {
    DatabaseConfig db;
    db.Enabled = c.enabled;
    db.Engine = c.engine;
    db.Engines = c.engines;
    const std::string label =
        fmt::format("enabled={} engine={} engines=[{}]", c.enabled, c.engine, fmt::join(c.engines, " "));
    EXPECT_EQ(db.EnabledEngines(), c.wantEnabled) << label;
    EXPECT_EQ(db.DefaultEngine(), c.wantDefault) << label;
    EXPECT_EQ(db.EngineName(), c.wantName) << label;
    // EngineEnabled must agree with the list for each known engine, including those that are off.
    for (std::string_view engine : kKnownEngines) {
      bool listed = std::find(c.wantEnabled.begin(), c.wantEnabled.end(), engine) != c.wantEnabled.end();
      EXPECT_EQ(db.EngineEnabled(engine), listed) << label << " " << engine;
    }
  }
}

TEST(Site, EffectivePHPVersion) {
  ServerConfig server;
  server.DefaultPHPVersion = "8.2";
  // A blank value falls back to the server's version, but any other is returned untouched, so "
  // 8.1" keeps its space.
  const std::pair<std::string, std::string> cases[] = {
      {"", "8.2"}, {"  \t", "8.2"}, {"8.3", "8.3"}, {" 8.1", " 8.1"}, {"latest", "latest"},
  };
  for (const auto& [site_value, want] : cases) {
    Site site;
    site.PHPVersion = site_value;
    EXPECT_EQ(site.EffectivePHPVersion(server), want) << '"' << site_value << '"';
  }
}

// Matching is exact: "Dev" and the empty text are refused.
TEST(Enumerations, Valid) {
  EXPECT_TRUE(Profile("dev").Valid());
  EXPECT_TRUE(Profile("prod").Valid());
  EXPECT_FALSE(Profile("").Valid());
  EXPECT_FALSE(Profile("Dev").Valid());
  EXPECT_TRUE(EngineMode("proxy").Valid());
  EXPECT_FALSE(EngineMode("apache").Valid());
  EXPECT_TRUE(TLSMode("selfsigned").Valid());
  EXPECT_FALSE(TLSMode("self-signed").Valid());
  EXPECT_FALSE(TLSMode("").Valid());
}

}  // namespace
}  // namespace qova::config
