/*
 * Checks the configuration model's Validate and the host:port splitter it is tested alongside,
 * comparing complete error texts. A table pairs one small change to a valid model with the message
 * it should produce, or with an empty string when the model should stay valid. The loop builds a
 * fresh model for each row, applies the change, keeps a copy and then validates, so rows cannot
 * affect one another and a check that alters its input is noticed. A second test feeds address
 * strings straight to validateHostPort, whose messages carry no field name in front.
 */
#include <functional>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/validate_internal.h"
#include "print.h"

namespace qova::config {
namespace {

// A valid model with one of everything the checks walk.
Config base() {
  // The rows that touch ports, listeners or top-level words start from these defaults, so the
  // defaults themselves have to pass validation.
  Config cfg = Default();
  Site site;
  site.Name = "blog";
  site.Domains = {"blog.local"};
  site.Root = "/srv/blog";
  site.Engine = "lean";
  // Mode must be set explicitly, since an empty tls.mode is refused; "off" also avoids the email
  // that "acme" demands.
  site.TLS.Mode = "off";
  site.Enabled = true;
  cfg.Sites.push_back(site);
  Worker worker;
  worker.Name = "queue";
  // Site and Runtime are not set on the worker, nor on the cron job below, so the base model also
  // shows that neither is required.
  worker.Command = {"php", "artisan", "queue:work"};
  cfg.Workers.push_back(worker);
  CronJob job;
  job.Name = "tick";
  job.Command = {"php", "tick.php"};
  job.Schedule = "hourly";
  cfg.Cron.push_back(job);
  cfg.Tools.push_back({.Name = "adminer", .Enabled = true});
  return cfg;
}

// Makes a second site that differs from the base site just in name and domain, so a row can
// provoke one collision at a time: ("blog", "other.local") clashes by name, ("shop", "blog.local")
// by domain.
Site siteNamed(const std::string& name, const std::string& domain) {
  // Copies the site out, because the Config returned by base() is gone at the end of this
  // statement.
  Site site = base().Sites[0];
  site.Name = name;
  site.Domains = {domain};
  return site;
}

// Builds the app part of a proxy site. The port is 64 bits wide, so out-of-range numbers such as
// 70000 arrive unchanged, and the default empty runtime is one of the accepted values.
AppSpec app(std::vector<std::string> command, int64_t port, std::string runtime = "") {
  AppSpec spec;
  spec.Command = std::move(command);
  spec.Port = port;
  spec.Runtime = std::move(runtime);
  return spec;
}

// One row of the table: a label for failure output, the edit applied to a fresh base model, and
// the exact message expected.
struct Case {
  std::string name;
  std::function<void(Config&)> change;
  std::string error;  // empty: the model stays valid
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid while the test loops over it.
const std::vector<Case>& cases() {
  static const std::vector<Case> kTable = {
      // The order of the top-level checks: the first failure wins.
      {"profile and waf both wrong reports profile",
       [](Config& c) {
         // Both values are wrong but one message is expected, because validation stops at its
         // first failure. Moving the waf check ahead of the profile check would break this row.
         c.Profile = "Dev";
         c.Security.WAF = "x";
       },
       "profile: invalid value \"Dev\" (want dev|prod)"},
      {"empty profile, schedule and waf pass",
       [](Config& c) {
         // Empty counts as "not set" for these three fields. That is not a general rule: an empty
         // tls.mode, server.listen or entry in database.engines is an error.
         c.Profile = "";
         c.Backup.Schedule = "";
         c.Security.WAF = "";
       },
       ""},
      {"schedule is case-sensitive", [](Config& c) { c.Backup.Schedule = "Daily"; },
       "backup.schedule: invalid value \"Daily\" (want off|hourly|daily)"},
      {"backup does not take cron words", [](Config& c) { c.Backup.Schedule = "weekly"; },
       "backup.schedule: invalid value \"weekly\" (want off|hourly|daily)"},
      {"waf", [](Config& c) { c.Security.WAF = "on"; },
       "security.waf: invalid value \"on\" (want off|detect|block|modsecurity)"},
      {"modsecurity is accepted", [](Config& c) { c.Security.WAF = "modsecurity"; }, ""},
      {"database engine", [](Config& c) { c.Database.Engine = "mysql"; },
       "database.engine: invalid value \"mysql\" (want postgres|mariadb)"},
      {"empty entry among engines",
       [](Config& c) {
         // The valid first entry makes sure the check walks the whole list, and the empty second
         // one shows that blanks are not skipped.
         c.Database.Engines = {"postgres", ""};
       },
       "database.engines: invalid engine \"\" (want postgres|mariadb)"},
      {"telemetry scheme is case-sensitive", [](Config& c) { c.Telemetry.URL = "HTTPS://x"; },
       "telemetry.url: must be an http(s) URL, got \"HTTPS://x\""},
      {"telemetry https passes", [](Config& c) { c.Telemetry.URL = "https://t.example/v1"; }, ""},
      {"mariadb port 0 passes",
       [](Config& c) {
         // Port 0 is allowed for these two although their message speaks of 1-65535; 65536 and -1
         // still fail in the rows below. The Apache and PostgreSQL ports refuse 0.
         c.Server.MariaDBPort = 0;
         c.Server.RedisPort = 0;
       },
       ""},
      {"mariadb port range", [](Config& c) { c.Server.MariaDBPort = 65536; },
       "server.mariadb_port: port 65536 out of range 1-65535"},
      {"redis port range", [](Config& c) { c.Server.RedisPort = -1; },
       "server.redis_port: port -1 out of range 1-65535"},
      {"mail ui port range", [](Config& c) { c.Server.MailUIPort = 70000; },
       "server.mail_ui_port: port 70000 out of range 1-65535"},
      {"negative priority", [](Config& c) { c.Controller.Priority = -1; }, "controller.priority must be >= 0"},
      {"empty tools listener passes", [](Config& c) { c.Server.ToolsListen = ""; }, ""},
      {"tools listener", [](Config& c) { c.Server.ToolsListen = "9445"; },
       "server.tools_listen: expected host:port, got \"9445\": missing port in address"},
      {"empty listener fails", [](Config& c) { c.Server.Listen = ""; },
       "server.listen: expected host:port, got \"\": missing port in address"},
      {"colon and port pass", [](Config& c) { c.Server.Listen = ":80"; }, ""},
      {"bracketed wildcard passes", [](Config& c) { c.Server.HTTPSListen = "[::]:443"; }, ""},
      {"unbracketed ipv6", [](Config& c) { c.Server.Listen = "::1:80"; },
       "server.listen: expected host:port, got \"::1:80\": too many colons in address"},
      {"port name", [](Config& c) { c.Server.Listen = "localhost:http"; }, "server.listen: invalid port \"http\""},
      {"port range behind listener", [](Config& c) { c.Server.Listen = "0.0.0.0:70000"; },
       "server.listen: port 70000 out of range 1-65535"},
      {"https listener", [](Config& c) { c.Server.HTTPSListen = "[::1]443"; },
       "server.https_listen: expected host:port, got \"[::1]443\": missing port in address"},
      {"apache port 0 fails", [](Config& c) { c.Server.ApacheLoopbackPort = 0; },
       "server.apache_loopback_port: port 0 out of range 1-65535"},
      {"postgres port", [](Config& c) { c.Server.PostgresPort = 0; },
       "server.postgres_port: port 0 out of range 1-65535"},
      {"same port twice passes",
       [](Config& c) {
         // Ports are checked one by one for range, not against each other, so two servers sharing
         // 5432 is still a valid model.
         c.Server.ApacheLoopbackPort = 5432;
         c.Server.PostgresPort = 5432;
       },
       ""},
      {"panel listener", [](Config& c) { c.Panel.Listen = "127.0.0.1"; },
       "panel.listen: expected host:port, got \"127.0.0.1\": missing port in address"},
      {"listeners come before sites",
       [](Config& c) {
         // An empty panel listener is an error, unlike an empty tools listener. The blank site
         // name is a second mistake that must stay unreported, which fixes the order of the two
         // checks.
         c.Panel.Listen = "";
         c.Sites[0].Name = "";
       },
       "panel.listen: expected host:port, got \"\": missing port in address"},

      // Sites.
      {"blank site name", [](Config& c) { c.Sites[0].Name = " \t"; }, "sites[0]: name is required"},
      {"duplicate site name at the second", [](Config& c) { c.Sites.push_back(siteNamed("blog", "other.local")); },
       "sites[1]: duplicate site name \"blog\""},
      {"site name that is a path", [](Config& c) { c.Sites[0].Name = "../etc"; },
       "sites[0]: invalid name \"../etc\" (want letters, digits, '.', '_' or '-', starting with a letter or digit)"},
      {"engine", [](Config& c) { c.Sites[0].Engine = "Lean"; },
       "site \"blog\": invalid engine \"Lean\" (want hybrid|lean|proxy)"},
      {"db engine", [](Config& c) { c.Sites[0].DBEngine = "sqlite"; },
       "site \"blog\": invalid db_engine \"sqlite\" (want postgres|mariadb)"},
      {"proxy without app", [](Config& c) { c.Sites[0].Engine = "proxy"; },
       "site \"blog\": engine proxy requires app.command"},
      {"proxy without port",
       [](Config& c) {
         // The command is present so that the check gets past app.command and reaches the port,
         // where 0 means missing.
         c.Sites[0].Engine = "proxy";
         c.Sites[0].App = app({"app"}, 0);
       },
       "site \"blog\": engine proxy requires app.port"},
      {"proxy port above range passes",
       [](Config& c) {
         // The number 70000 fails as a listener port but is accepted here.
         c.Sites[0].Engine = "proxy";
         c.Sites[0].App = app({"app"}, 70000);
       },
       ""},
      {"proxy runtime",
       [](Config& c) {
         // "php" is a valid runtime for workers and cron jobs but not for a proxied app, so the
         // two lists must not be merged. Command and port are filled in to get as far as the
         // runtime check.
         c.Sites[0].Engine = "proxy";
         c.Sites[0].App = app({"app"}, 3000, "php");
       },
       "site \"blog\": unknown app.runtime \"php\" (want \"\", \"python\", \"node\", or \"ruby\")"},
      {"lean site app is not looked at", [](Config& c) { c.Sites[0].App = app({}, 0, "cobol"); }, ""},
      {"no domain", [](Config& c) { c.Sites[0].Domains = {}; }, "site \"blog\": at least one domain is required"},
      {"blank domain",
       [](Config& c) {
         // A domain of blanks counts as empty, and the good first entry proves that later ones are
         // looked at too.
         c.Sites[0].Domains = {"blog.local", " "};
       },
       "site \"blog\": empty domain"},
      {"domain twice in one site",
       [](Config& c) {
         // The site collides with itself: the first "a.local" is already recorded under "blog"
         // when the second is reached, so the message names the same site twice.
         c.Sites[0].Domains = {"a.local", "a.local"};
       },
       "site \"blog\": domain \"a.local\" already used by site \"blog\""},
      {"domain of another site", [](Config& c) { c.Sites.push_back(siteNamed("shop", "blog.local")); },
       "site \"shop\": domain \"blog.local\" already used by site \"blog\""},
      {"domain that breaks a server block", [](Config& c) { c.Sites[0].Domains = {"a.local; return 301"}; },
       "site \"blog\": invalid domain \"a.local; return 301\" (want a host name of at most 253 characters: an "
       "optional leading \"*.\" then labels of at most 63 letters, digits and '-')"},
      {"wildcard domain passes", [](Config& c) { c.Sites[0].Domains = {"*.blog.local"}; }, ""},
      {"blank root", [](Config& c) { c.Sites[0].Root = ""; }, "site \"blog\": root is required"},
      {"relative root", [](Config& c) { c.Sites[0].Root = "srv/blog"; },
       "site \"blog\": invalid root \"srv/blog\" (want an absolute path without control characters, quotes, ';', "
       "'{', '}' or '$')"},
      {"tls mode", [](Config& c) { c.Sites[0].TLS.Mode = ""; },
       "site \"blog\": invalid tls.mode \"\" (want off|selfsigned|acme)"},
      {"acme needs an email",
       [](Config& c) {
         // Two spaces do not count as an email address. The mode has to be "acme" for the field to
         // matter, since the base site has no email and passes with "off".
         c.Sites[0].TLS.Mode = "acme";
         c.Sites[0].TLS.Email = "  ";
       },
       "site \"blog\": tls.email is required for acme"},
      {"disabled sites are checked too",
       [](Config& c) {
         // Switching a site off does not excuse its mistakes, so enabling it later cannot bring up
         // an error that was hidden until then.
         c.Sites[0].Enabled = false;
         c.Sites[0].Root = "";
       },
       "site \"blog\": root is required"},

      // Workers.
      {"worker without command", [](Config& c) { c.Workers[0].Command = {}; }, "worker: name and command are required"},
      {"worker duplicate", [](Config& c) { c.Workers.push_back(c.Workers[0]); }, "worker \"queue\": duplicate name"},
      {"worker name", [](Config& c) { c.Workers[0].Name = "q/1"; },
       "workers[0]: invalid name \"q/1\" (want letters, digits, '.', '_' or '-', starting with a letter or digit)"},
      {"worker name with two dots", [](Config& c) { c.Workers[0].Name = "a..b"; },
       "workers[0]: invalid name \"a..b\" (\"..\" is not allowed in a worker or cron job name)"},
      {"worker name with one dot", [](Config& c) { c.Workers[0].Name = "q.v1"; }, ""},
      {"worker runtime", [](Config& c) { c.Workers[0].Runtime = "perl"; },
       "worker \"queue\": invalid runtime \"perl\" (want php|python|node|ruby)"},
      {"worker site is exact", [](Config& c) { c.Workers[0].Site = "Blog"; },
       "worker \"queue\": unknown site \"Blog\""},
      {"worker site", [](Config& c) { c.Workers[0].Site = "blog"; }, ""},

      // Cron jobs.
      {"cron blank name", [](Config& c) { c.Cron[0].Name = " "; }, "cron \" \": name and command are required"},
      {"cron duplicate", [](Config& c) { c.Cron.push_back(c.Cron[0]); }, "cron \"tick\": duplicate name"},
      {"cron name", [](Config& c) { c.Cron[0].Name = ".."; },
       "cron[0]: invalid name \"..\" (want letters, digits, '.', '_' or '-', starting with a letter or digit)"},
      {"cron name ending in two dots", [](Config& c) { c.Cron[0].Name = "x.."; },
       "cron[0]: invalid name \"x..\" (\"..\" is not allowed in a worker or cron job name)"},
      {"cron mixed-case word", [](Config& c) { c.Cron[0].Schedule = "  HoUrLy "; }, ""},
      {"cron half a second", [](Config& c) { c.Cron[0].Schedule = "@every 500ms"; },
       "cron \"tick\": schedule interval must be >= 1s"},
      {"cron one second as ms", [](Config& c) { c.Cron[0].Schedule = "@every 1000ms"; }, ""},
      {"cron without at", [](Config& c) { c.Cron[0].Schedule = "every 5m"; },
       "cron \"tick\": unknown schedule \"every 5m\" (use minutely|hourly|daily|weekly or \"@every <dur>\")"},
      {"cron runtime", [](Config& c) { c.Cron[0].Runtime = "go"; },
       "cron \"tick\": invalid runtime \"go\" (want php|python|node|ruby)"},
      {"cron site", [](Config& c) { c.Cron[0].Site = "nope"; }, "cron \"tick\": unknown site \"nope\""},
      {"workers come before cron",
       [](Config& c) {
         // Both refer to an unknown site, and the worker's message is expected although the cron
         // job is changed first: the order of the checks decides, not the order of the edits.
         c.Cron[0].Site = "nope";
         c.Workers[0].Site = "nope";
       },
       "worker \"queue\": unknown site \"nope\""},

      // Tools.
      {"tool name", [](Config& c) { c.Tools[0].Name = "../../bin"; },
       "tools[0]: invalid name \"../../bin\" (want letters, digits, '.', '_' or '-', starting with a letter or digit)"},
  };
  return kTable;
}

// Runs the rows against separate models and checks three things: the verdict with its full text,
// the kind of error, and that validation leaves the model as it was.
TEST(Validate, TableOfChecks) {
  // Without a valid starting point the rows would report the base model's mistake instead of their
  // own, so the test stops here if it fails.
  ASSERT_TRUE(base().Validate());
  for (const Case& c : cases()) {
    Config cfg = base();
    c.change(cfg);
    // Taken after the row's change and before Validate, so a difference can come from Validate
    // alone.
    const Config before = cfg;
    auto st = cfg.Validate();
    EXPECT_EQ(cfg, before) << c.name << ": Validate changed the model";
    if (c.error.empty()) {
      // The streamed text is evaluated just when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // Has to be an ASSERT, because the next lines read the error. It ends the whole test, so the
      // rows after a wrongly accepted one do not run.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      EXPECT_EQ(st.error().kind(), ErrorKind::Invalid) << c.name;
    }
  }
}

// Covers the splitter without a model around it. The table test sees the same texts with a field
// name in front, such as "server.listen: ".
TEST(Validate, HostPortSplitting) {
  // Pairs an address with its expected message, empty for success. A plus sign and leading zeros
  // are fine in a port ("+80", "080"). A number too long to parse is an "invalid port", while -5
  // and 0 parse and are then out of range. In "[a]b]:80" the first ']' closes the host, and since
  // no colon follows it the port counts as missing.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:9444", ""},
      {":1", ""},
      {"[::1]:65535", ""},
      {"host:+80", ""},
      {"host:080", ""},
      {"80", "expected host:port, got \"80\": missing port in address"},
      {"[::1", "expected host:port, got \"[::1\": missing ']' in address"},
      {"[::1]", "expected host:port, got \"[::1]\": missing port in address"},
      {"[::1]:80:90", "expected host:port, got \"[::1]:80:90\": too many colons in address"},
      {"a[b:80", "expected host:port, got \"a[b:80\": unexpected '[' in address"},
      {"a]b:80", "expected host:port, got \"a]b:80\": unexpected ']' in address"},
      {"[a]b]:80", "expected host:port, got \"[a]b]:80\": missing port in address"},
      {"host:", "invalid port \"\""},
      {"host:+-1", "invalid port \"+-1\""},
      {"host:99999999999999999999", "invalid port \"99999999999999999999\""},
      {"host:-5", "port -5 out of range 1-65535"},
      {"host:0", "port 0 out of range 1-65535"},
  };
  for (const auto& [input, error] : cases) {
    auto st = validateHostPort(input);
    // As in the table test, the error is read just on the branch where one is expected.
    if (error.empty()) {
      EXPECT_TRUE(st) << input << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << input;
      EXPECT_EQ(st.error().message(), error) << input;
    }
  }
}

}  // namespace
}  // namespace qova::config
