// Every written value must read back as the same text, by our own reader and
// by a YAML 1.1 reader (Debian's python yaml module), which takes off/yes as
// booleans, 8.10 as a number and 0755 as an octal integer.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/yaml.h"
#include "print.h"
#include "testsupport.h"

namespace qova::config {
namespace {

// Texts that a careless writer would emit so that they read back as
// something else: booleans, nulls, numbers, dates, indicators, escapes.
const std::vector<std::string> kTrickyTexts = {
    "off",
    "Off",
    "OFF",
    "on",
    "yes",
    "Yes",
    "no",
    "NO",
    "y",
    "n",
    "Y",
    "true",
    "False",
    "null",
    "Null",
    "~",
    "",
    "8.10",
    "8.3",
    "0755",
    "1e3",
    "0x1F",
    "0o17",
    "1_000",
    ".inf",
    "-.inf",
    ".NaN",
    "12:30:00",
    "190:20:30",
    "2001-12-14",
    "2001-12-14t21:59:43.10-05:00",
    "+1",
    "-1",
    "0",
    "-",
    "- x",
    "? x",
    "#c",
    "a #b",
    "a: b",
    "a:",
    ":a",
    "@x",
    "`x",
    "'q'",
    "\"dq\"",
    "back\\slash",
    "tab\tx",
    "line\nbreak",
    "cr\rx",
    " lead",
    "trail ",
    "  ",
    "<<",
    "=",
    "*a",
    "&a",
    "!tag",
    "!!str",
    "%x",
    "|",
    ">",
    "{a}",
    "[a]",
    "a, b",
    "é",
    "日本語",
    "nul\x01x",
    "del\x7fx",
    "\xc2\x85nel",
    "\xe2\x80\xa8ls",
    "\xef\xbb\xbf"
    "bom",
    "\xc2\x9f",
    "emoji 🟢",
    "KEY=VALUE",
    "http://x/y?z=1#f",
    "/var/lib/qova/www/blog",
    "latest",
    "python3",
    "-m",
    "---",
    "...",
    "a\"b'c",
};

// Builds a configuration that fills nearly every section with values a YAML reader may mistake for
// another type, while staying acceptable to Save. Two of the tests below save it to disk, so a
// value added here must also pass Save's checks.
Config trickyConfig() {
  Config cfg = Default();
  cfg.Profile = "prod";
  cfg.Server.NginxVersion = "1.22";
  cfg.Server.ApacheVersion = "2.4.10";
  cfg.Server.PostgresVersion = "15";
  cfg.Server.MariaDBVersion = "10.11";
  // Read as a number this would become 8.1 and name a different version.
  cfg.Server.DefaultPHPVersion = "8.10";
  cfg.Server.MailUIPort = 0;  // in memory 0 is allowed; it is left out of the file
  cfg.Backup.Retention = -1;
  cfg.Controller.ID = "off";
  cfg.Controller.Priority = 3;
  cfg.Components.ManifestURL = "https://example.com/m.json";
  cfg.Telemetry.Prompted = true;
  cfg.Database = {.Enabled = true, .Engine = "mariadb", .Engines = {"postgres", "mariadb"}};
  Site site;
  site.Name = "blog";
  site.Domains = {"blog.local", "*.blog.local"};
  site.Root = "/srv/www/blog site";
  site.Engine = "proxy";
  site.PHPVersion = "7.4";
  site.DBEngine = "postgres";
  site.App = AppSpec{.Command = {"python3", "-m", "http.server", "8000"},
                     .Port = 8000,
                     .Dir = "/srv/app",
                     .Env = {"A=1", "B=yes"},
                     .Runtime = "python",
                     .Requirements = "requirements.txt",
                     .Python = "3.11"};
  site.TLS = {.Mode = "acme", .Email = "ops@example.com"};
  site.Enabled = true;
  cfg.Sites.push_back(site);
  // Copies the first site and then changes what must differ, so the fields not set here, such as
  // root and TLS, are those of blog.
  Site emptyApp = site;
  emptyApp.Name = "api";
  emptyApp.Domains = {"api.local"};
  emptyApp.Engine = "lean";
  emptyApp.App = AppSpec{};  // present but empty: kept as {}
  emptyApp.Enabled = false;
  cfg.Sites.push_back(emptyApp);
  cfg.Tools = {{.Name = "adminer", .Enabled = true}, {.Name = "phpinfo", .Enabled = false}};
  Worker worker;
  worker.Name = "queue";
  // The same list goes into command and env, so each text is written as a list item in two places.
  worker.Command = kTrickyTexts;
  worker.Env = kTrickyTexts;
  worker.Runtime = "php";
  worker.Site = "blog";
  worker.Enabled = true;
  cfg.Workers = {worker};
  CronJob job;
  job.Name = "tick";
  job.Command = {"php", "artisan", "schedule:run"};
  job.Schedule = "@every 90s";
  // A plain no is a boolean in YAML 1.1, so the writer has to quote it.
  job.Dir = "no";
  job.Site = "api";
  cfg.Cron = {job};
  return cfg;
}

// Loads the file with python and hands the result over as JSON, which keeps the type of each
// value: an unquoted off arrives as false, not as the text "off". An unquoted date would become a
// date object that json.dumps cannot write, so the script itself would fail.
std::string pyLoadJson(const std::string& path) {
  int status = 0;
  std::string out = testing::shell(
      "/usr/bin/python3 -c 'import json, sys, yaml; "
      "print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\"))))' " +
          path,
      &status);
  // Not a fatal assertion, because those cannot be used in a function that returns a value.
  EXPECT_EQ(status, 0) << out;
  return out;
}

TEST(RoundTrip, OurReaderGetsEveryValueBack) {
  Config cfg = trickyConfig();
  auto text = marshal(cfg);
  ASSERT_TRUE(text) << text.error().message();
  auto back = unmarshal(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cfg) << *text;
}

// Puts one text at a time in a mapping value, where the configuration above has them as list
// items. A failure also names the single text that caused it.
TEST(RoundTrip, EachTrickyTextAlone) {
  for (const std::string& value : kTrickyTexts) {
    Config cfg = Default();
    cfg.Server.NginxVersion = "x";  // keeps the key present even for ""
    cfg.Server.DefaultPHPVersion = value;
    auto text = marshal(cfg);
    ASSERT_TRUE(text) << value;
    auto back = unmarshal(*text);
    ASSERT_TRUE(back) << value << ": " << back.error().message() << "\n" << *text;
    EXPECT_EQ(back->Server.DefaultPHPVersion, value) << *text;
  }
}

TEST(RoundTrip, AYAML11ReaderGetsTheSameValues) {
  QOVA_REQUIRE_PROGRAMS("/usr/bin/python3");
  testing::TempDir tmp;
  const std::string path = (tmp / "qova.yaml").string();
  Config cfg = trickyConfig();
  ASSERT_TRUE(Save(path, cfg));
  // JSON comparison separates text from numbers and booleans, so the expected "8.10" below does
  // not match 8.1, and "off" does not match false.
  auto doc = nlohmann::json::parse(pyLoadJson(path));

  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["profile"], "prod");
  EXPECT_EQ(doc["server"]["listen"], "0.0.0.0:80");
  EXPECT_EQ(doc["server"]["default_php_version"], "8.10");
  EXPECT_EQ(doc["server"]["nginx_version"], "1.22");
  EXPECT_EQ(doc["server"]["mariadb_version"], "10.11");
  EXPECT_EQ(doc["server"]["postgres_version"], "15");
  EXPECT_EQ(doc["server"]["apache_loopback_port"], 8080);
  // Absence is tested with contains, since operator[] on a mutable JSON object would insert a null
  // under the missing key.
  EXPECT_FALSE(doc["server"].contains("mail_ui_port"));
  // The counterpart to the quoted texts: a real boolean must stay a boolean and not turn into the
  // text "false".
  EXPECT_EQ(doc["panel"]["tls"], false);
  EXPECT_EQ(doc["database"]["engines"], nlohmann::json({"postgres", "mariadb"}));
  EXPECT_EQ(doc["backup"]["schedule"], "off");
  EXPECT_EQ(doc["backup"]["retention"], -1);
  EXPECT_EQ(doc["security"]["waf"], "off");
  EXPECT_EQ(doc["controller"]["id"], "off");
  EXPECT_EQ(doc["telemetry"], nlohmann::json({{"enabled", false}, {"prompted", true}}));
  EXPECT_FALSE(doc.contains("redis"));
  EXPECT_FALSE(doc.contains("mail"));

  const auto& blog = doc["sites"][0];
  EXPECT_EQ(blog["root"], "/srv/www/blog site");
  EXPECT_EQ(blog["php_version"], "7.4");
  EXPECT_EQ(blog["app"]["command"], nlohmann::json({"python3", "-m", "http.server", "8000"}));
  EXPECT_EQ(blog["app"]["env"], nlohmann::json({"A=1", "B=yes"}));
  EXPECT_EQ(blog["app"]["python"], "3.11");
  EXPECT_EQ(blog["tls"]["mode"], "acme");
  // An app that is present but empty is written with command and port, while its other fields are
  // left out. This keeps it distinct from a site that has no app key.
  EXPECT_EQ(doc["sites"][1]["app"], nlohmann::json({{"command", nlohmann::json::array()}, {"port", 0}}));
  EXPECT_EQ(doc["sites"][1]["enabled"], false);
  EXPECT_EQ(doc["cron"][0]["dir"], "no");
  EXPECT_EQ(doc["tools"][1], nlohmann::json({{"name", "phpinfo"}, {"enabled", false}}));

  // Every tricky text comes back as exactly that text.
  ASSERT_EQ(doc["workers"][0]["env"].size(), kTrickyTexts.size());
  for (size_t i = 0; i < kTrickyTexts.size(); ++i) {
    EXPECT_EQ(doc["workers"][0]["env"][i], kTrickyTexts[i]) << "item " << i;
    EXPECT_EQ(doc["workers"][0]["command"][i], kTrickyTexts[i]) << "item " << i;
  }
}

// Feeds Load a file in a style our writer does not produce. The narrow width makes python break
// long lines, non-ASCII characters become escapes, and safe_dump sorts the keys, so neither layout
// nor key order may affect the result.
TEST(RoundTrip, FileWrittenByAYAML11WriterLoads) {
  QOVA_REQUIRE_PROGRAMS("/usr/bin/python3");
  testing::TempDir tmp;
  const std::string path = (tmp / "qova.yaml").string();
  ASSERT_TRUE(Save(path, trickyConfig()));
  // python re-emits the document in its own style (flow lists, its own quoting).
  int status = 0;
  std::string out = testing::shell(
      "/usr/bin/python3 -c 'import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); "
      "open(sys.argv[1], \"w\").write(yaml.safe_dump(d, default_flow_style=True, allow_unicode=False, width=40))' " +
          path,
      &status);
  // Fatal, because after a failed script the file could still hold our own output, or only part of
  // python's, and the comparison would mean nothing.
  ASSERT_EQ(status, 0) << out;
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().message() << "\n" << testing::readText(path);
  Config want = trickyConfig();
  want.Server.MailUIPort = kDefaultMailUIPort;  // Load fills the port the file left out
  EXPECT_EQ(*back, want);
}

}  // namespace
}  // namespace qova::config
