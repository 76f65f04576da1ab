// Which database server a request means, without running one: the refusals
// of a switched-off database, an engine that is not enabled and a version
// selector that names no build.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "stack_fixture.h"

namespace qova::dezuv {
namespace {

using testing::Stack;

// Every case gets a fresh Stack and asks for a manager without calling Up, so the refusals must
// come from the configuration and the catalogue alone.
TEST(Databases, ManagerRefusalsNameTheRemedy) {
  struct Case {
    std::string what;
    // Applied before make(), because the orchestrator is built from the changed configuration.
    std::function<void(config::DatabaseConfig&, config::ServerConfig&)> change;
    std::string engine;
    std::string want;
  };
  // An engine stays listed although the database is off. Being switched off must win, even for
  // "postgres", which is not in the list and would otherwise get the "not enabled" message.
  auto off = [](config::DatabaseConfig& d, config::ServerConfig&) {
    d.Enabled = false;
    d.Engine = "mariadb";
    d.Engines = {"mariadb"};
  };
  auto onlyPg = [](config::DatabaseConfig& d, config::ServerConfig&) {
    d.Enabled = true;
    d.Engines = {"postgres"};
  };
  // Listed with mariadb first, yet the messages below say "postgres, mariadb": the enabled engines
  // are named in a fixed order, not the configured one.
  auto both = [](config::DatabaseConfig& d, config::ServerConfig&) {
    d.Enabled = true;
    d.Engines = {"mariadb", "postgres"};
  };
  // The error names what this platform offers instead (the built-in
  // catalogue's one build per engine here).
  const std::string noPgBuild =
      fmt::format("no postgres build for \"9.99\" on {}/{}; this platform has: system (channels: latest)",
                  platform::kOS, platform::kArch);
  const std::string noMariaBuild =
      fmt::format("no mariadb build for \"0.1\" on {}/{}; this platform has: system (channels: latest)", platform::kOS,
                  platform::kArch);
  std::vector<Case> cases = {
      {"off, default engine", off, "", "database is not enabled (run `qova db enable`)"},
      {"off, named engine", off, "postgres", "database is not enabled (run `qova db enable`)"},
      {"engine not enabled", onlyPg, "mariadb",
       "database engine \"mariadb\" is not enabled (enabled: postgres; run `qova db enable --engine mariadb`)"},
      {"unknown engine", both, "oracle",
       "database engine \"oracle\" is not enabled (enabled: postgres, mariadb; run `qova db enable --engine oracle`)"},
      {"engine names compare exactly", both, "Postgres",
       "database engine \"Postgres\" is not enabled (enabled: postgres, mariadb; run `qova db enable --engine "
       "Postgres`)"},
      {"no postgres build",
       [&](config::DatabaseConfig& d, config::ServerConfig& s) {
         // The case asks for no engine by name, so the default has to come out as postgres, the
         // one engine enabled here.
         onlyPg(d, s);
         s.PostgresVersion = "9.99";
       },
       "", noPgBuild},
      {"no mariadb build",
       [&](config::DatabaseConfig& d, config::ServerConfig& s) {
         both(d, s);
         s.MariaDBVersion = "0.1";
       },
       "mariadb", noMariaBuild},
  };
  for (const auto& c : cases) {
    Stack st;
    c.change(st.cfg.Database, st.cfg.Server);
    auto o = st.make();
    ASSERT_TRUE(o);
    auto db = o->DBManager(c.engine);
    // Fatal, because the next line reads an error that a successful result does not have.
    ASSERT_FALSE(db) << c.what;
    EXPECT_EQ(db.error().message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace qova::dezuv
