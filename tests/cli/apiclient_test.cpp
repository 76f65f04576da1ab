// Finding the local daemon: the address from panel.listen and the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/apiclient.h"
#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

TEST_F(ClientCommand, PanelBaseURLFromListen) {
  struct Case {
    std::string listen, want;
  } cases[] = {
      {"127.0.0.1:9555", "http://127.0.0.1:9555"}, {":9556", "http://127.0.0.1:9556"},
      {"0.0.0.0:9557", "http://127.0.0.1:9557"},   {"[::]:9558", "http://127.0.0.1:9558"},
      {"[::1]:9559", "http://[::1]:9559"},         {"localhost:9560", "http://localhost:9560"},
      {"10.1.2.3:9444", "http://10.1.2.3:9444"},
  };
  for (const auto& c : cases) {
    writeListen(c.listen);
    EXPECT_EQ(panelBaseURL(paths).value_or("failed"), c.want) << c.listen;
  }
}

TEST(PanelBaseURL, DefaultOnlyWithoutAConfigurationFile) {
  qova::testing::TempDir home;
  auto paths = platform::Resolve(home.path().string());
  EXPECT_EQ(panelBaseURL(paths).value_or("failed"), "http://127.0.0.1:9444");  // no file
  struct Case {
    std::string text, want;  // want: a part of the error
  } cases[] = {
      {"schema_version: 99\n", "newer than supported"},
      {"panel: [not, a, map\n", "parse"},
      {"panel:\n  listen: 127.0.0.1\n", "listen"},  // no port: the checks refuse it
  };
  for (const auto& c : cases) {
    qova::testing::writeText(paths.ConfigFile(), c.text);
    auto url = panelBaseURL(paths);
    ASSERT_FALSE(url) << c.text << " gave " << *url;
    EXPECT_THAT(url.error().message(), ::testing::HasSubstr(c.want)) << c.text;
  }
}

// A broken qova.yaml must not send this home's token to whatever listens on
// the default address: every command fails with the load error instead.
TEST_F(ClientCommand, BrokenConfigurationFailsEveryCommandWithoutSending) {
  qova::testing::writeText(paths.ConfigFile(), "panel: [not, a, map\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"up"}, {"down"}, {"site", "list"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_THAT(r.err, ::testing::StartsWith("error: parse ")) << args[0];
    EXPECT_THAT(r.err, ::testing::HasSubstr("qova.yaml")) << args[0];
  }
  EXPECT_TRUE(daemon_.requests().empty());
}

// A daemon that is not there: the message names the address tried, the
// socket's reason and the file that gave the address.
TEST(UnreachableDaemon, NamesTheAddressTheCauseAndTheFile) {
  qova::testing::TempDir home;
  const int port = qova::testing::freePort();  // nothing listens there
  auto paths = platform::Resolve(home.path().string());
  const std::string file = paths.ConfigFile();
  const std::string prefix = "error: cannot reach QOVA daemon (is `qova serve` running?): ";
  config::Config cfg = config::Default();
  cfg.Panel.Listen = fmt::format("127.0.0.1:{}", port);
  std::filesystem::create_directories(paths.Config);
  ASSERT_TRUE(config::Save(file, cfg));
  auto r = execute({"--home", home.path().string(), "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            fmt::format("{}connect to 127.0.0.1:{}: connection refused (address from {})\n", prefix, port, file));
}

TEST_F(ClientCommand, TokenIsTrimmedAndMissingTokenSendsNone) {
  EXPECT_EQ(localToken(paths), kToken);
  std::filesystem::remove(std::filesystem::path(paths.Data) / "api-token");
  EXPECT_EQ(localToken(paths), "");
  daemon_.on("POST", "/api/dezuv/down", {401, R"({"error":"unauthorized"})"});
  auto r = run({"down"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: unauthorized\n");
  EXPECT_FALSE(daemon_.only().hasHeader("authorization"));
}

TEST(Dash, EmptyCell) {
  EXPECT_EQ(dash(""), "-");
  EXPECT_EQ(dash("8.2"), "8.2");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a", "b"}, ","), "a,b");
}

}  // namespace
}  // namespace qova::cli::testing
