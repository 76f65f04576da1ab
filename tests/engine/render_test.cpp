// What the rendered tree says for each configuration feature. The real
// servers' own checks of these files are in servers_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "engine/renderer.h"
#include "engine/views.h"
#include "fixture.h"

namespace qova::engine {
namespace {

using ::testing::HasSubstr;
using testing::makeSite;
using ::testing::Not;
using testing::testConfig;
using testing::testLayout;

// Renders a config and a layout to a map from file path to text, then looks there for what a
// feature adds or leaves out. A test edits cfg_ and layout_ and calls render() again, and each
// render reads the two as they stand. gtest builds a new fixture for each test, so edits never
// leak from one test to the next, but inside a test they stay until set again. The last test needs
// no renderer and asks a Layout directly for its derived paths, PHP addresses and WAF flags.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Renderer::New();
    ASSERT_TRUE(r) << r.error().message();
    renderer_ = std::move(*r);
    layout_ = testLayout("/q", "127.0.0.1:9000");
    // The three ports come back in the rendered text as the public listener (8080), the TLS
    // listener (8443) and Apache's own (8081).
    cfg_ = testConfig(8080, 8443, 8081);
  }
  // ASSERT macros return without a value, so they can't be used in a method that returns one. A
  // failed render is therefore recorded with EXPECT and gives an empty map: the test goes on, but
  // it is already marked as failed.
  RenderedFiles render() {
    auto files = renderer_.Render(cfg_, layout_);
    EXPECT_TRUE(files) << files.error().message();
    return files ? *files : RenderedFiles{};
  }
  // A site with no file gives an empty string, so comparing with "" means the file was not
  // rendered. The text is returned by value because callers pass render() directly, and that map
  // is gone when the statement ends.
  std::string siteFile(const RenderedFiles& f, const std::string& name) {
    auto it = f.find(layout_.nginxSitesDir() + "/" + name + ".conf");
    return it == f.end() ? "" : it->second;
  }
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
  }

  Renderer renderer_;
  Layout layout_;
  config::Config cfg_;
};

TEST_F(RenderTest, ZeroSitesRenderMainFilesAndACatchAllOnThePublicListener) {
  auto files = render();
  std::vector<std::string> names;
  for (const auto& [path, text] : files) names.push_back(path);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("/q/data/runtime/nginx/nginx.conf", "/q/data/runtime/php/php.ini",
                                                     "/q/data/runtime/php/php-fpm-8.2.conf"));
  // Indexing the map adds an empty text for a path it lacks, so a missing file shows up as a
  // failed text match and not as a crash.
  const std::string& main = files[layout_.NginxConf()];
  EXPECT_THAT(main, HasSubstr("listen 127.0.0.1:8080 default_server;"));
  EXPECT_THAT(main, HasSubstr("return 404;"));
}

TEST_F(RenderTest, CatchAllStaysBesideEnabledSites) {
  // An unknown Host must get 404, not whichever site nginx read first.
  cfg_.Sites = {makeSite("a", "lean", {"a.test"}, "/srv/a")};
  auto files = render();
  EXPECT_THAT(files[layout_.NginxConf()], HasSubstr("listen 127.0.0.1:8080 default_server;"));
  EXPECT_THAT(siteFile(files, "a"), Not(HasSubstr("default_server")));
  cfg_.Sites[0].Enabled = false;
  files = render();
  EXPECT_THAT(files[layout_.NginxConf()], HasSubstr("default_server"));
  EXPECT_EQ(siteFile(files, "a"), "");
}

// nginx refuses to start when a server name does not fit its hash bucket, so the bucket has to
// grow with the longest name. The names tried run up to 253 characters, the longest a DNS name can
// be.
TEST_F(RenderTest, ServerNameHashIsSizedForTheLongestName) {
  struct Case {
    size_t length;
    std::string bucket;
  };
  for (const auto& c : std::vector<Case>{{10, "64"}, {40, "128"}, {67, "256"}, {253, "1024"}}) {
    // Labels of 62 letters joined by dots, cut to the length.
    std::string name;
    while (name.size() < c.length) name += name.size() % 63 == 62 ? '.' : 'a';
    // A length of 63 would stop right on a dot, at index 62; the dot then becomes a letter so that
    // the name does not end in one.
    if (name.back() == '.') name.back() = 'a';
    cfg_.Sites = {makeSite("a", "lean", {name}, "/srv/a")};
    EXPECT_THAT(render()[layout_.NginxConf()], HasSubstr("server_names_hash_bucket_size " + c.bucket + ";"))
        << c.length;
  }
  // The second size follows the number of names given: 300 entries ask for 2048 although they are
  // all the same name, and an empty list still gets 512.
  std::vector<std::string> many(300, "x.test");
  EXPECT_EQ(serverNamesHashSizes(many).second, 2048);
  EXPECT_EQ(serverNamesHashSizes({}).second, 512);
}

TEST_F(RenderTest, ATLSSiteAddsACatchAllOnTheTLSListener) {
  struct Case {
    std::string mode;
    bool enabled;
    bool catchAll;
  };
  for (const auto& c : std::vector<Case>{
           {"off", true, false}, {"selfsigned", true, true}, {"acme", true, true}, {"acme", false, false}}) {
    SCOPED_TRACE(c.mode + (c.enabled ? " enabled" : " disabled"));
    cfg_.Sites = {makeSite("a", "lean", {"a.test"}, "/srv/a", c.mode)};
    cfg_.Sites[0].Enabled = c.enabled;
    std::string main = render()[layout_.NginxConf()];
    EXPECT_EQ(main.find("listen 127.0.0.1:8443 ssl default_server;") != std::string::npos, c.catchAll) << main;
    if (c.catchAll) {
      // This block answers for names that belong to no site, so it names a certificate pair of its
      // own and not one of a site.
      EXPECT_THAT(main, HasSubstr("ssl_certificate \"" + layout_.CertsDir + "/__qova_default.crt\";"));
      EXPECT_THAT(main, HasSubstr("ssl_certificate_key \"" + layout_.CertsDir + "/__qova_default.key\";"));
    }
  }
}

TEST_F(RenderTest, TLSModeAddsASecondServerBlock) {
  struct Case {
    std::string mode;
    int servers;
  };
  for (const auto& c : std::vector<Case>{{"off", 1}, {"selfsigned", 2}, {"acme", 2}}) {
    cfg_.Sites = {makeSite("a", "lean", {"a.test"}, "/srv/a", c.mode)};
    std::string text = siteFile(render(), "a");
    EXPECT_EQ(count(text, "server {"), c.servers) << c.mode;
    if (c.servers == 2) {
      EXPECT_THAT(text, HasSubstr("listen 127.0.0.1:8443 ssl;"));
      EXPECT_THAT(text, HasSubstr("ssl_certificate \"/q/data/certs/a.crt\";"));
      EXPECT_THAT(text, HasSubstr("ssl_certificate_key \"/q/data/certs/a.key\";"));
    } else {
      EXPECT_THAT(text, Not(HasSubstr("ssl")));
    }
  }
}

TEST_F(RenderTest, ListenerWithoutHostIsWrittenAsThePortAlone) {
  cfg_.Server.Listen = ":8080";
  EXPECT_THAT(render()[layout_.NginxConf()], HasSubstr("listen 8080 default_server;"));
  cfg_.Server.HTTPSListen = ":8443";
  cfg_.Sites = {makeSite("a", "lean", {"a.test"}, "/srv/a", "selfsigned")};
  std::string text = siteFile(render(), "a");
  EXPECT_THAT(text, HasSubstr("listen 8080;"));
  EXPECT_THAT(text, HasSubstr("listen 8443 ssl;"));
  // An IPv6 host holds colons of its own; the brackets stay, and only the colon after them parts
  // host from port.
  cfg_.Server.Listen = "[::]:8080";
  EXPECT_THAT(siteFile(render(), "a"), HasSubstr("listen [::]:8080;"));
}

TEST_F(RenderTest, DomainsBecomeServerNamesAndAliases) {
  // The first domain becomes the vhost's ServerName and each further one gets its own ServerAlias
  // line, hence two for three domains.
  cfg_.Sites = {makeSite("a", "hybrid", {"a.test", "www.a.test", "*.b.test"}, "/srv/a")};
  auto files = render();
  EXPECT_THAT(siteFile(files, "a"), HasSubstr("server_name a.test www.a.test *.b.test;"));
  const std::string& vhost = files[layout_.apacheSitesDir() + "/a.conf"];
  EXPECT_THAT(vhost, HasSubstr("ServerName a.test\n"));
  EXPECT_EQ(count(vhost, "ServerAlias "), 2);
  EXPECT_THAT(vhost, HasSubstr("ServerAlias *.b.test\n"));
}

TEST_F(RenderTest, WAFModes) {
  struct Case {
    std::string waf;
    bool maps;
    bool block;
  };
  // detect adds the maps and the log field but refuses nothing; block also answers 403. An empty
  // mode counts as off.
  const std::vector<Case> cases = {
      {"", false, false}, {"off", false, false}, {"detect", true, false}, {"block", true, true}};
  for (const auto& c : cases) {
    layout_.WAF = c.waf;
    layout_.ToolsListen = "127.0.0.1:9445";
    layout_.ToolsRoot = "/q/data/tools";
    cfg_.Sites = {makeSite("a", "lean", {"a.test"}, "/srv/a", "selfsigned")};
    auto files = render();
    const std::string& main = files[layout_.NginxConf()];
    EXPECT_EQ(main.find("$qova_waf_uri") != std::string::npos, c.maps) << c.waf;
    EXPECT_EQ(main.find("\"waf\":\"$waf_block\"") != std::string::npos, c.maps) << c.waf;
    // A TLS site has a plain and a TLS server block and each must refuse by itself, hence two
    // returns in block mode.
    EXPECT_EQ(count(siteFile(files, "a"), "return 403;"), c.block ? 2 : 0) << c.waf;
    EXPECT_THAT(siteFile(files, "__qova_tools"), Not(HasSubstr("return 403")));
  }
}

TEST_F(RenderTest, NginxSizing) {
  struct Case {
    int64_t procs, conns;
    std::string wantProcs, wantConns;
  };
  // Zero and negative numbers both mean not set: -1 processes gives auto and -5 connections gives
  // 1024.
  for (const auto& c : std::vector<Case>{{0, 0, "auto", "1024"}, {4, 4096, "4", "4096"}, {-1, -5, "auto", "1024"}}) {
    layout_.NginxWorkerProcesses = c.procs;
    layout_.NginxWorkerConnections = c.conns;
    const std::string main = render()[layout_.NginxConf()];
    EXPECT_THAT(main, HasSubstr("worker_processes " + c.wantProcs + ";"));
    EXPECT_THAT(main, HasSubstr("worker_connections " + c.wantConns + ";"));
  }
}

TEST_F(RenderTest, PHPIniFollowsProfileAndMailCapture) {
  struct Case {
    std::string profile;
    bool mail;
    std::string sendmail;
    std::vector<std::string> want, absent;
  };
  // An empty profile shows errors as dev does. With mail capture on, a sendmail path takes the
  // place of the SMTP lines, so the last two rows each list the other's setting as absent. The
  // path is quoted together with its arguments, as php.ini takes them as one command line.
  const std::vector<Case> cases = {
      {"prod", false, "", {"display_errors = Off"}, {"SMTP", "sendmail"}},
      {"dev", false, "", {"display_errors = On"}, {"SMTP"}},
      {"",
       true,
       "",
       {"display_errors = On", "SMTP = 127.0.0.1", "smtp_port = 1025", "sendmail_from = "},
       {"sendmail_path"}},
      {"dev", true, "/opt/mail/catcher", {"sendmail_path = \"/opt/mail/catcher sendmail -t\""}, {"SMTP ="}},
  };
  for (const auto& c : cases) {
    cfg_.Profile = c.profile;
    layout_.MailEnabled = c.mail;
    layout_.MailSMTPHost = c.mail ? "127.0.0.1" : "";
    layout_.MailSMTPPort = c.mail ? 1025 : 0;
    layout_.MailSendmailPath = c.sendmail;
    const std::string ini = render()[layout_.PHPIni()];
    for (const auto& w : c.want) EXPECT_THAT(ini, HasSubstr(w)) << c.profile;
    for (const auto& a : c.absent) EXPECT_THAT(ini, Not(HasSubstr(a))) << c.profile;
    EXPECT_THAT(ini, HasSubstr("error_log = \"/q/logs/php-error.log\""));
  }
}

TEST_F(RenderTest, BackslashesBecomeForwardSlashes) {
  // Inside a double-quoted nginx string a backslash can start an escape, so a folder name
  // beginning with n would turn into a line break; forward slashes avoid this. The two backslashes
  // in this literal are one in the path.
  layout_.LogDir = "/q\\logs";
  cfg_.Sites = {makeSite("a", "hybrid", {"a.test"}, "/srv\\sites\\a")};
  auto files = render();
  for (const auto& [path, text] : files) {
    EXPECT_THAT(text, Not(HasSubstr("q\\logs"))) << path;
    EXPECT_THAT(text, Not(HasSubstr("srv\\sites"))) << path;
  }
  EXPECT_THAT(files[layout_.NginxConf()], HasSubstr("\"/q/logs/nginx-error.log\""));
  EXPECT_THAT(files[layout_.PHPIni()], HasSubstr("\"/q/logs/php-error.log\""));
  EXPECT_THAT(siteFile(files, "a"), HasSubstr("server_name a.test;"));
  EXPECT_THAT(files[layout_.apacheSitesDir() + "/a.conf"], HasSubstr("DocumentRoot \"/srv/sites/a\""));
}

TEST_F(RenderTest, ACMEChallengeLocationInEverySite) {
  layout_.ACMEChallengeDir = "/q/data/acme/challenge";
  cfg_.Sites = {makeSite("a", "lean", {"a.test"}, "/srv/a", "acme"), makeSite("b", "proxy", {"b.test"}, "/srv/b")};
  auto files = render();
  // The location must be in both server blocks of the TLS site. Its ^~ keeps nginx from trying
  // regex locations once this prefix is the best match, so no such rule can take the challenge
  // requests away.
  EXPECT_EQ(count(siteFile(files, "a"), "location ^~ /.well-known/acme-challenge/"), 2);
  EXPECT_EQ(count(siteFile(files, "b"), "root \"/q/data/acme/challenge\";"), 1);
  layout_.ACMEChallengeDir.clear();
  EXPECT_THAT(siteFile(render(), "a"), Not(HasSubstr("acme-challenge")));
}

TEST_F(RenderTest, EnginesProduceTheirBackends) {
  layout_.SitePHPAddr = {{"l", "127.0.0.1:9001"}};
  cfg_.Sites = {makeSite("h", "hybrid", {"h.test"}, "/srv/h"), makeSite("l", "lean", {"l.test"}, "/srv/l"),
                makeSite("p", "proxy", {"p.test"}, "/srv/p")};
  auto files = render();
  // A hybrid request takes two hops: nginx passes it to Apache on 8081, and Apache's vhost hands
  // PHP to the FastCGI server. A lean site goes from nginx straight to PHP, a proxy site to its
  // app server.
  EXPECT_THAT(siteFile(files, "h"), HasSubstr("proxy_pass http://127.0.0.1:8081;"));
  EXPECT_THAT(siteFile(files, "h"), HasSubstr("proxy_set_header X-Request-ID $request_id;"));
  EXPECT_THAT(siteFile(files, "p"), HasSubstr("proxy_pass http://127.0.0.1:3000;"));
  EXPECT_THAT(siteFile(files, "p"), HasSubstr("proxy_set_header Connection $connection_upgrade;"));
  EXPECT_THAT(siteFile(files, "l"), HasSubstr("fastcgi_pass 127.0.0.1:9001;"));
  EXPECT_THAT(siteFile(files, "l"), HasSubstr("fastcgi_param REQUEST_ID $request_id;"));
  EXPECT_THAT(siteFile(files, "l"), HasSubstr("root \"/srv/l\";"));
  const std::string vhost = files[layout_.apacheSitesDir() + "/h.conf"];
  EXPECT_THAT(vhost, HasSubstr("SetHandler \"proxy:fcgi://127.0.0.1:9000/\""));
  EXPECT_THAT(vhost, HasSubstr("ProxyFCGISetEnvIf \"true\" SCRIPT_FILENAME \"/srv/h%{REQUEST_URI}\""));
  EXPECT_EQ(files.count(layout_.apacheSitesDir() + "/l.conf"), 0u);
  EXPECT_EQ(files.count(layout_.apacheSitesDir() + "/p.conf"), 0u);

  layout_.WindowsApacheFCGI = false;
  EXPECT_THAT(render()[layout_.apacheSitesDir() + "/h.conf"],
              HasSubstr("SetHandler \"proxy:fcgi://127.0.0.1:9000\"\n"));
}

TEST_F(RenderTest, ApacheMainFileOnlyWithAHybridSiteAndMPMFirst) {
  cfg_.Sites = {makeSite("l", "lean", {"l.test"}, "/srv/l")};
  EXPECT_EQ(render().count(layout_.ApacheConf()), 0u);
  cfg_.Sites.push_back(makeSite("h", "hybrid", {"h.test"}, "/srv/h"));
  const std::string conf = render()[layout_.ApacheConf()];
  size_t mpm = conf.find("mod_mpm_event.so");
  ASSERT_NE(mpm, std::string::npos);
  EXPECT_LT(mpm, conf.find("mod_authz_core.so"));
  EXPECT_THAT(conf, HasSubstr("Listen 127.0.0.1:8081"));
  EXPECT_THAT(conf, HasSubstr("PidFile \"/q/data/runtime/apache/httpd.pid\""));
  // Empty settings must drop their directive whole, since a User or PidFile line without a value
  // is an error to Apache.
  layout_.ApacheUser.clear();
  layout_.ApachePidFile.clear();
  const std::string bare = render()[layout_.ApacheConf()];
  EXPECT_THAT(bare, Not(HasSubstr("User ")));
  EXPECT_THAT(bare, Not(HasSubstr("PidFile")));
}

TEST_F(RenderTest, ToolsSiteNeedsListenerAndRoot) {
  layout_.ToolsListen = "127.0.0.1:9445";
  EXPECT_EQ(siteFile(render(), "__qova_tools"), "");
  layout_.ToolsRoot = "/q/data/tools";
  std::string tools = siteFile(render(), "__qova_tools");
  EXPECT_THAT(tools, HasSubstr("listen 127.0.0.1:9445;"));
  EXPECT_THAT(tools, HasSubstr("root \"/q/data/tools\";"));
  EXPECT_THAT(tools, HasSubstr("fastcgi_pass 127.0.0.1:9000;"));
}

// On loopback the tools answer only the names a browser on this machine
// sends, and a default block on the same listener refuses every other name;
// elsewhere any name reaches them, as the operator chose.
TEST_F(RenderTest, ToolsOnLoopbackAnswerOnlyLoopbackNames) {
  layout_.ToolsRoot = "/q/data/tools";
  struct Case {
    std::string listen;
    std::string serverName;
    std::string refusal;  // the refusing block's listen line; empty: none
  };
  const std::string loopbackNames = "server_name localhost 127.0.0.1 [::1];";
  for (const Case& c : {
           Case{"127.0.0.1:9445", loopbackNames, "listen 127.0.0.1:9445 default_server;"},
           Case{"127.0.0.2:9445", loopbackNames, "listen 127.0.0.2:9445 default_server;"},
           Case{"[::1]:9445", loopbackNames, "listen [::1]:9445 default_server;"},
           Case{"localhost:9445", loopbackNames, "listen localhost:9445 default_server;"},
           // The public listener's catch-all already refuses other names there.
           Case{"127.0.0.1:8080", loopbackNames, ""},
           Case{"0.0.0.0:9445", "server_name _;", ""},
           Case{":9445", "server_name _;", ""},
           Case{"192.0.2.10:9445", "server_name _;", ""},
       }) {
    layout_.ToolsListen = c.listen;
    std::string tools = siteFile(render(), "__qova_tools");
    EXPECT_THAT(tools, HasSubstr(c.serverName)) << c.listen;
    // nginx rejects a second default_server on one address and port, which is why the row on the
    // public listener 8080 must not get a refusing block.
    if (c.refusal.empty()) {
      EXPECT_THAT(tools, Not(HasSubstr("default_server"))) << c.listen;
      EXPECT_THAT(tools, Not(HasSubstr("return 421;"))) << c.listen;
    } else {
      // The three lines are matched as one run, which ties the 421 to the refusing block and not
      // to the block that serves the tools.
      EXPECT_THAT(tools, HasSubstr(c.refusal + "\n    server_name _;\n    return 421;\n")) << c.listen << tools;
    }
  }
}

// The Host that PHP and Apache see names the port off the scheme's own
// (one map in the main file); app servers keep nginx's host.
TEST_F(RenderTest, HostForPHPAndApacheCarriesThePort) {
  cfg_.Sites = {makeSite("h", "hybrid", {"h.test"}, "/srv/h"), makeSite("l", "lean", {"l.test"}, "/srv/l"),
                makeSite("p", "proxy", {"p.test"}, "/srv/p")};
  auto files = render();
  // On port 8080 the key is http:8080, which matches neither fixed row, so the suffix is :8080 and
  // Apache sees h.test:8080. For https:443 the suffix is empty, as browsers leave that port out of
  // the Host.
  EXPECT_THAT(files[layout_.NginxConf()], HasSubstr("    map \"$scheme:$server_port\" $qova_port_suffix {\n"
                                                    "        \"http:80\" \"\";\n"
                                                    "        \"https:443\" \"\";\n"
                                                    "        default \":$server_port\";\n"
                                                    "    }\n"));
  const std::string hybrid = siteFile(files, "h");
  EXPECT_THAT(hybrid, HasSubstr("proxy_set_header Host $host$qova_port_suffix;"));
  EXPECT_THAT(hybrid, Not(HasSubstr("proxy_set_header Host $host;")));
  EXPECT_THAT(siteFile(files, "p"), HasSubstr("proxy_set_header Host $host;"));
  // php-fpm keeps the last of two parameters with one name: ours comes
  // after the include, which sets the host alone.
  const std::string lean = siteFile(files, "l");
  size_t include = lean.find("include \"/etc/nginx/fastcgi_params\";");
  size_t host = lean.find("fastcgi_param HTTP_HOST $host$qova_port_suffix;");
  // Both positions must be real before they are compared: a missing host line would give npos, the
  // largest value, and pass the order check.
  ASSERT_NE(include, std::string::npos) << lean;
  ASSERT_NE(host, std::string::npos) << lean;
  EXPECT_LT(include, host);
}

TEST_F(RenderTest, FPMPoolPerPHPServer) {
  layout_.phpServers = {{"8.2", "127.0.0.1:9000"}, {"8.3", "127.0.0.1:9001"}};
  layout_.phpUser = "www-data";
  layout_.phpGroup = "www-data";
  auto files = render();
  const std::string pool = files[layout_.phpfpmConf("8.3")];
  // php-fpm refuses a max_spare_servers above max_children, so the 3 has to stay within the 4;
  // daemonize = no keeps the process in the foreground.
  for (const char* want :
       {"listen = 127.0.0.1:9001", "user = www-data", "group = www-data", "daemonize = no", "pm.max_children = 4",
        "pm.max_spare_servers = 3", "pid = \"/q/data/runtime/php/php-fpm-8.3.pid\""}) {
    EXPECT_THAT(pool, HasSubstr(want));
  }
  layout_.phpUser.clear();
  EXPECT_THAT(render()[layout_.phpfpmConf("8.2")], Not(HasSubstr("user =")));
  layout_.phpfpmPools = false;
  EXPECT_EQ(render().count(layout_.phpfpmConf("8.2")), 0u);
}

// The nginx access line, with sample values put in for its variables, is a
// JSON object with the keys in the agreed order and status as a number.
TEST_F(RenderTest, NginxAccessFormatIsJSONInKeyOrder) {
  layout_.WAF = "detect";
  const std::string main = render()[layout_.NginxConf()];
  std::smatch m;
  // The pattern takes the format as one single-quoted string. The match points into main, so main
  // has to be a named string that outlives m.
  ASSERT_TRUE(std::regex_search(main, m, std::regex("log_format qova_json escape=json '([^']*)';")));
  // $status is replaced first, with a bare number. The general pattern below would turn it into an
  // unquoted v, which is no JSON, and parse would throw. $upstream_status is left for that next
  // step, because its dollar sign is followed by upstream.
  std::string line = std::regex_replace(m[1].str(), std::regex("\\$status"), "200");
  line = std::regex_replace(line, std::regex("\\$[a-z_0-9]+"), "v");
  // ordered_json keeps the keys as written, while the plain json type sorts them and would hide a
  // wrong order.
  auto json = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("ts", "component", "stream", "request_id", "status", "method", "host", "uri",
                                           "waf", "upstream_status", "request_time", "upstream_addr"));
  EXPECT_TRUE(json["status"].is_number());
}

TEST_F(RenderTest, NoEmptySectionLeavesARunOfBlankLines) {
  cfg_.Sites = {makeSite("a", "hybrid", {"a.test"}, "/srv/a")};
  layout_.ToolsListen = "127.0.0.1:9445";
  layout_.ToolsRoot = "/q/data/tools";
  for (const auto& [path, text] : render()) {
    // Three line breaks in a row are two blank lines; a single blank line between sections is
    // allowed.
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << path;
    EXPECT_EQ(text.find("{{"), std::string::npos) << path;
    EXPECT_NE(text.substr(0, 1), "\n") << path;
  }
}

TEST(LayoutTest, DerivedNames) {
  Layout l;
  l.RuntimeDir = "/d/runtime";
  l.PHPFastCGIAddr = "127.0.0.1:9000";
  // b has an entry with an empty address and c has none; both must fall back to PHPFastCGIAddr.
  l.SitePHPAddr = {{"a", "127.0.0.1:9001"}, {"b", ""}};
  EXPECT_EQ(l.NginxPrefix(), "/d/runtime/nginx");
  EXPECT_EQ(l.NginxConf(), "/d/runtime/nginx/nginx.conf");
  EXPECT_EQ(l.ApacheConf(), "/d/runtime/apache/httpd.conf");
  EXPECT_EQ(l.PHPIni(), "/d/runtime/php/php.ini");
  EXPECT_EQ(l.phpAddrFor("a"), "127.0.0.1:9001");
  EXPECT_EQ(l.phpAddrFor("b"), "127.0.0.1:9000");
  EXPECT_EQ(l.phpAddrFor("c"), "127.0.0.1:9000");
  // A mode outside the known ones, here modsecurity, counts as off in both methods; detect is
  // enabled without blocking.
  for (auto [waf, enabled, block] : std::vector<std::tuple<std::string, bool, bool>>{{"", false, false},
                                                                                     {"off", false, false},
                                                                                     {"detect", true, false},
                                                                                     {"block", true, true},
                                                                                     {"modsecurity", false, false}}) {
    l.WAF = waf;
    EXPECT_EQ(l.wafEnabled(), enabled) << waf;
    EXPECT_EQ(l.wafBlock(), block) << waf;
  }
}

}  // namespace
}  // namespace qova::engine
