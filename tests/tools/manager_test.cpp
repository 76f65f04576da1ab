// The tool catalogue and installer: offline copies, downloads, digests and
// the marker.
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testsupport.h"
#include "tools/tools.h"

namespace qova::tools {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;

// A small HTTP server on a free loopback port for download cases.
struct FileServer {
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  explicit FileServer(std::string body) {
    srv.Get("/tool.php",
            [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
  }
  ~FileServer() {
    srv.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

Tool phpTool(std::string source, std::string url, std::string sha) {
  return Tool{"t", "T", "d", std::string(kKindPhpFile), std::move(source), std::move(url), std::move(sha), "", {}, ""};
}

TEST(Registry, BuiltinCatalogueInOrderAndFindIsExact) {
  auto m = Manager::New("/nowhere/tools", "");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Registry().Tools.size(), 2u);
  EXPECT_EQ(m->Registry().Tools[0].Name, "adminer");
  EXPECT_EQ(m->Registry().Tools[0].Kind, "php-file");
  EXPECT_EQ(m->Registry().Tools[1].Name, "pgadmin");
  EXPECT_EQ(m->Registry().Tools[1].Kind, "external");
  EXPECT_FALSE(m->Find("Adminer"));
  EXPECT_EQ(m->Dir("adminer"), "/nowhere/tools/adminer");
  EXPECT_EQ(m->ToolsRoot(), "/nowhere/tools");
}

TEST(Registry, ParseIgnoresUnknownKeysAndRefusesWrongTypes) {
  auto ok = parseRegistry(R"({"_comment":"x","tools":[{"name":"a","kind":"php-file","extra":1}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at(0).Name, "a");
  auto bad = parseRegistry(R"({"tools":[{"name":3}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse tools registry: ", 0), 0u);
  nlohmann::ordered_json j = ok->at(0);
  EXPECT_EQ(j.dump(), R"({"name":"a","title":"","description":"","kind":"php-file"})");
}

TEST(Install, OfflineCopyWithMatchingDigestIsStoredAndMarked) {
  TempDir home;
  qova::testing::writeText(home / "src" / "t.php", "<?php echo 1;");
  Manager m((home / "tools").string(), (home / "src").string(), {}, Logger::discard());
  Tool t = phpTool("t.php", "", sha256Hex("<?php echo 1;"));
  ASSERT_TRUE(m.Install(Context::background(), t));
  EXPECT_EQ(qova::testing::readText(home / "tools" / "t" / "index.php"), "<?php echo 1;");
  EXPECT_EQ(qova::testing::readText(home / "tools" / "t" / ".qova-tool"), "t\n");
  EXPECT_EQ(fs::status(home / "tools" / "t" / "index.php").permissions(), fs::perms(0644));
  EXPECT_TRUE(m.IsInstalled(t));
  // Only the marker counts.
  fs::remove(home / "tools" / "t" / "index.php");
  EXPECT_TRUE(m.IsInstalled(t));
}

TEST(Install, DigestMismatchWritesNothing) {
  TempDir home;
  qova::testing::writeText(home / "src" / "t.php", "tampered");
  Manager m((home / "tools").string(), (home / "src").string(), {}, Logger::discard());
  std::string want(64, 'a');
  auto st = m.Install(Context::background(), phpTool("t.php", "", want));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "t checksum mismatch: got " + sha256Hex("tampered") + ", want " + want);
  EXPECT_TRUE(fs::is_directory(home / "tools" / "t"));
  EXPECT_TRUE(fs::is_empty(home / "tools" / "t"));
}

TEST(Install, DownloadChecksDigestAndHTTPStatus) {
  TempDir home;
  FileServer server("<?php echo 'dl';");
  Manager m((home / "tools").string(), "", {}, Logger::discard());
  ASSERT_TRUE(m.Install(Context::background(), phpTool("", server.url("/tool.php"), sha256Hex("<?php echo 'dl';"))));
  EXPECT_EQ(qova::testing::readText(home / "tools" / "t" / "index.php"), "<?php echo 'dl';");

  TempDir other;
  Manager m2((other / "tools").string(), "", {}, Logger::discard());
  std::string missing = server.url("/missing.php");
  auto st = m2.Install(Context::background(), phpTool("", missing, std::string(64, 'b')));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download " + missing + ": HTTP 404");
}

TEST(Install, DownloadWithoutDigestIsRefused) {
  TempDir home;
  FileServer server("<?php evil();");
  Manager m((home / "tools").string(), "", {}, Logger::discard());
  Tool t = phpTool("t.php", server.url("/tool.php"), "");
  auto st = m.Install(Context::background(), t);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("without a checksum"), std::string::npos) << st.error().message();
  EXPECT_FALSE(fs::exists(home / "tools" / "t" / "index.php"));
  EXPECT_FALSE(m.IsInstalled(t));
}

TEST(Install, RefusalsByKindAndSource) {
  TempDir home;
  Manager m((home / "tools").string(), (home / "src").string(), {}, Logger::discard());
  Tool odd = phpTool("", "", "");
  odd.Kind = "binary";
  auto kind = m.Install(Context::background(), odd);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "tool kind \"binary\" not supported yet");
  EXPECT_TRUE(fs::is_directory(home / "tools" / "t"));

  auto nowhere = m.Install(Context::background(), phpTool("absent.php", "", ""));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "tool \"t\" has no local source and no URL");

  Tool ext{"x", "X", "d", std::string(kKindExternal), "", "", "", "", {}, ""};
  ASSERT_TRUE(m.Install(Context::background(), ext));
  EXPECT_TRUE(m.IsInstalled(ext));
}

}  // namespace
}  // namespace qova::tools

namespace qova::tools {
namespace {

Tool systemTool(std::vector<std::string> files) {
  Tool t{"adminer", "Adminer", "d", std::string(kKindPhpFile), "", "", "", "", {}, ""};
  t.Delivery = std::string(kDeliverySystem);
  t.systemFiles = std::move(files);
  t.package = "adminer";
  return t;
}

constexpr std::string_view kStatus =
    "Package: adminer-old\nStatus: deinstall ok config-files\nVersion: 1.0\n\n"
    "Package: adminer\nStatus: install ok installed\nPriority: optional\nVersion: 4.8.1-1\nDescription: x\n\n";

TEST(Registry, OnLinuxAdminerComesFromTheDistributionPackage) {
  auto m = Manager::New("/nowhere/tools", "");
  ASSERT_TRUE(m);
  auto adminer = m->Find("adminer");
  ASSERT_TRUE(adminer);
  EXPECT_TRUE(adminer->IsSystem());
  EXPECT_EQ(adminer->package, "adminer");
  EXPECT_EQ(adminer->systemFiles.front(), "/usr/share/adminer/adminer.php");
  EXPECT_TRUE(adminer->URL.empty()) << "nothing to download";
  EXPECT_EQ(m->Find("pgadmin")->Kind, "external");
}

TEST(Install, SystemDeliveredToolIsCopiedFromThePackageFileAndReportsItsVersion) {
  TempDir home;
  qova::testing::writeText(home / "pkg" / "adminer.php", "<?php echo 'adminer';");
  qova::testing::writeText(home / "status", std::string(kStatus));
  Manager m((home / "tools").string(), "", {}, Logger::discard(), (home / "status").string());
  Tool t = systemTool({(home / "absent.php").string(), (home / "pkg" / "adminer.php").string()});
  ASSERT_TRUE(m.Install(Context::background(), t));
  EXPECT_EQ(qova::testing::readText(home / "tools" / "adminer" / "index.php"), "<?php echo 'adminer';");
  EXPECT_TRUE(m.IsInstalled(t));
  EXPECT_EQ(m.Version(t), "4.8.1-1");
  for (std::string_view package : {"adminer-old", "absent"}) {
    std::istringstream status{std::string(kStatus)};
    EXPECT_EQ(components::packageVersion(status, package), "") << package;
  }
  // The last paragraph needs no empty line after it.
  std::istringstream last("Package: adminer\nStatus: install ok installed\nVersion: 4.8.1-1");
  EXPECT_EQ(components::packageVersion(last, "adminer"), "4.8.1-1");
}

TEST(Install, MissingSystemPackageNamesTheInstallCommand) {
  TempDir home;
  Manager m((home / "tools").string(), "", {}, Logger::discard(), (home / "status").string());
  Tool t = systemTool({(home / "absent.php").string()});
  auto st = m.Install(Context::background(), t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "adminer is not installed on this system; install it with `apt-get install adminer` "
            "(looked for: [" +
                (home / "absent.php").string() + "])");
  EXPECT_FALSE(m.IsInstalled(t));
  EXPECT_EQ(m.Version(t), "");
}

}  // namespace
}  // namespace qova::tools
