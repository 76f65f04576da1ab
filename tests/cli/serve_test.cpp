// `qova serve` as an operator runs it: files it writes, the API it answers,
// a configuration change over the API, and both ways to end.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "store/store.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Serve, WritesTheDefaultConfigurationExactlyOnFirstStart) {
  Daemon d;
  d.start();
  // The default listens on the fixed default port, which may be taken: the
  // file is written before the listener starts either way.
  for (int i = 0; i < 500 && d.output().find("control panel listening") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  d.signal(SIGTERM);
  d.waitExit(std::chrono::seconds(30));

  qova::testing::TempDir ref;
  ASSERT_TRUE(config::Save((ref / "qova.yaml").string(), config::Default()));
  EXPECT_EQ(readFile(d.paths.ConfigFile()).value_or("<missing>"), readFile(ref / "qova.yaml").value());
  EXPECT_EQ(modeOf(d.paths.ConfigFile()), 0600);
  for (const auto& dir : {d.paths.Config, d.paths.Data, d.paths.Log, d.paths.Run, d.paths.Bin}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
}

TEST(Serve, AnswersTheAPIChangesTheConfigurationAndStopsOnSIGTERM) {
  Daemon d;
  ASSERT_NO_FATAL_FAILURE(d.serve(d.config()));

  auto tokenFile = fs::path(d.paths.Data) / "api-token";
  EXPECT_EQ(modeOf(tokenFile), 0600);
  EXPECT_EQ(d.token().size(), 64u);

  auto c = d.client();
  EXPECT_EQ(c.Get("/api/health")->status, 200);
  EXPECT_EQ(c.Get("/api/status")->status, 401);
  httplib::Headers wrong = {{"Authorization", "Bearer " + std::string(64, '0')}};
  EXPECT_EQ(c.Get("/api/status", wrong)->status, 401);
  auto status = c.Get("/api/status", d.auth());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;

  auto added = c.Post("/api/sites", d.auth(), R"({"name": "shop", "domains": ["shop.test"]})", "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 201) << added->body;
  auto saved = config::Load(d.paths.ConfigFile());
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->Sites.size(), 1u);
  EXPECT_EQ(saved->Sites[0].Domains, std::vector<std::string>{"shop.test"});
  EXPECT_TRUE(fs::exists(fs::path(d.paths.WWWDir()) / "shop" / "index.php"));

  // Refused changes answer 400 and leave the file byte for byte.
  const std::string before = readFile(d.paths.ConfigFile()).value();
  struct Refused {
    std::string path, body, error;
  };
  for (const auto& r : std::vector<Refused>{
           {"/api/profile", R"({"profile": "Prod"})", "invalid profile \\\"Prod\\\" (want dev|prod)"},
           {"/api/security/waf", R"({"waf": "strict"})", "security.waf: invalid value"},
           {"/api/sites", R"({"name": "shop"})", "already exists"},
           {"/api/sites", R"({"name": "evil", "root": "/tmp/x;y"})", "root"},
           {"/api/components/use", R"({"component": "mariadb", "version": "11"})", "unknown component"},
       }) {
    SCOPED_TRACE(r.path + " " + r.body);
    auto res = c.Post(r.path, d.auth(), r.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_NE(res->body.find(r.error), std::string::npos) << res->body;
    EXPECT_EQ(readFile(d.paths.ConfigFile()).value(), before);
  }

  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(20)), 0) << d.output();
  EXPECT_NE(d.output().find("shutting down: stopping managed stack"), std::string::npos);

  // The change was audited.
  auto db = store::Store::Open(d.paths.DBFile());
  ASSERT_TRUE(db);
  auto audit = (*db)->ListAudit(10);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].Actor, "api");
  EXPECT_EQ((*audit)[0].Action, "site.add");
  EXPECT_EQ((*audit)[0].Detail, "shop");
}

TEST(Serve, AnAddressInUseFailsTheCommandAtOnce) {
  Daemon d;
  d.writeConfig(d.config());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(d.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  d.start();
  int code = d.waitExit(std::chrono::seconds(20));
  ::close(fd);
  EXPECT_EQ(code, 1) << d.output();
  std::string out = d.output();
  EXPECT_NE(out.find("daemon exited with error"), std::string::npos) << out;
  EXPECT_NE(out.find("\nerror: "), std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(d.port)), std::string::npos) << out;
}

TEST(Serve, VerboseLogsEveryRequest) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    Daemon d;
    d.writeConfig(d.config());
    d.start(verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
    ASSERT_TRUE(d.waitHealth()) << d.output();
    d.client().Get("/api/version", d.auth());
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(std::chrono::seconds(20)), 0);
    bool logged = d.output().find("msg=request method=GET path=/api/version status=200 dur=") != std::string::npos;
    EXPECT_EQ(logged, verbose) << d.output();
  }
}

}  // namespace
}  // namespace qova::cli
