// Files that are broken, truncated or built to hurt the reader: each gives an
// error in the usual "parse <path>: ..." form and never a crash or a hang.

#include <random>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/yaml.h"
#include "testsupport.h"

namespace qova::config {
namespace {

// Aliases nested ten deep: 10^10 strings if anything expanded them.
std::string billionLaughs(const std::string& use) {
  // Ten strings at the first level; each of the nine levels from b to j holds ten aliases to the
  // one before, so j stands for 10 * 10^9 strings.
  std::string text = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  char prev = 'a';
  for (char ch = 'b'; ch <= 'j'; ++ch) {
    text += fmt::format("{0}: &{0} [*{1},*{1},*{1},*{1},*{1},*{1},*{1},*{1},*{1},*{1}]\n", ch, prev);
    prev = ch;
  }
  // The added line names *j in some field and so decides which reader meets the aliases.
  return text + use;
}

// One big list, then a site that names it, repeated by alias: small text,
// ten billion domains once copied into the model.
std::string wideAliasBomb() {
  // The list has 100001 entries and is named by 100001 sites, about 10^10 copies from roughly half
  // a megabyte of text.
  std::string text = "d: &d [";
  for (int i = 0; i < 100000; ++i) text += "x,";
  text += "x]\ns: &s {name: a, domains: *d}\nsites: [";
  for (int i = 0; i < 100000; ++i) text += "*s,";
  return text + "*s]\n";
}

std::string junk(size_t size) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

struct Case {
  std::string name;
  std::string text;
  std::string error;  // the text after "parse <path>: "; empty: only the prefix is checked
};

TEST(HostileFile, EachGivesAParseError) {
  const Case cases[] = {
      {"wrong type for an integer", "server:\n  postgres_port: five\n",
       "line 2, column 18: server.postgres_port: cannot read \"five\" as an integer"},
      {"quoted integer", "server:\n  postgres_port: \"5432\"\n",
       "line 2, column 18: server.postgres_port: want an integer, got quoted text"},
      {"integer overflow", "controller:\n  priority: 99999999999999999999\n",
       "line 2, column 13: controller.priority: cannot read \"99999999999999999999\" as an integer"},
      {"list for text", "profile: [dev]\n", "line 1, column 10: profile: want text, got a list"},
      {"mapping for a list", "sites: {name: x}\n", "line 1, column 8: sites: want a list, got a mapping"},
      {"text for a record", "server: fast\n", "line 1, column 9: server: want a mapping, got text"},
      {"boolean word", "panel:\n  tls: maybe\n", "line 2, column 8: panel.tls: cannot read \"maybe\" as a boolean"},
      {"list in a site list", "sites:\n  - [a, b]\n", "line 2, column 5: sites[0]: want a mapping, got a list"},
      {"top level list", "- a\n- b\n", "line 1, column 1: want a mapping at the top level, got a list"},
      {"top level text", "just words\n", "line 1, column 1: want a mapping at the top level, got text"},
      {"key given twice", "profile: dev\nprofile: prod\n", "line 2, column 1: key \"profile\" is given twice"},
      {"truncated flow", "server: {listen: \"0.0.0.0:80\", https_listen: [\n", ""},
      {"truncated quote", "profile: \"dev\n",
       "line 1, column 10: quoted text is not closed before the end of the file"},
      {"truncated single quote", "server:\n  listen: 'it''s\n", ""},
      {"truncated after escaped quote", "profile: \"a\\\"\n", ""},
      {"bad indentation", "server:\n  listen: a\n listen: b\n", ""},
      {"text that is not UTF-8", "profile: \"d\xffv\"\n",
       "line 1, column 10: profile: text is not valid UTF-8: \"d\\xffv\""},
      {"billion laughs into a list", billionLaughs("sites: *j\n"),
       "line 9, column 4: sites[0]: want a mapping, got a list"},
      {"billion laughs into text", billionLaughs("workers: [{name: w, command: *j}]\n"), ""},
      {"wide alias bomb", wideAliasBomb(), ""},
      {"deep nesting", "sites: " + std::string(200000, '['), ""},
      {"deep block nesting",
       [] {
         // Each line is indented one space more than the last, so every k sits inside the one
         // above. 5000 levels make about 12.5 MB of text.
         std::string t;
         for (int i = 0; i < 5000; ++i) t += std::string(static_cast<size_t>(i), ' ') + "k:\n";
         return t;
       }(),
       ""},
      {"10 MB of junk", junk(10 << 20), ""},
      {"NUL bytes", std::string("profile: dev\0\0\0", 15), ""},
  };
  testing::TempDir tmp;
  const std::string path = (tmp / "qova.yaml").string();
  for (const Case& c : cases) {
    // The same path is overwritten for each case, so the expected prefix stays the same.
    testing::writeText(path, c.text);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg) << c.name;
    const std::string& message = cfg.error().message();
    const std::string prefix = "parse " + path + ": ";
    // Only the start of the message is printed on a mismatch, as it might hold much of a huge
    // input.
    ASSERT_TRUE(message.starts_with(prefix)) << c.name << ": " << message.substr(0, 300);
    if (!c.error.empty()) {
      EXPECT_EQ(message.substr(prefix.size()), c.error) << c.name;
    }
    EXPECT_LT(message.size(), 2000u) << c.name;  // no echo of the whole input
  }
}

TEST(HostileFile, AliasesWithinReasonLoad) {
  // Anchors a person might really use: one environment shared by workers.
  const std::string text = R"(
env: &env ["APP_ENV=prod", "LOG=stderr"]
workers:
  - {name: a, command: [php, a.php], env: *env}
  - {name: b, command: [php, b.php], env: *env}
)";
  auto cfg = unmarshal(text);
  // The limits that stop the alias bombs above must not reject an anchor that is used twice.
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->Workers.size(), 2u);
  EXPECT_EQ(cfg->Workers[1].Env, (std::vector<std::string>{"APP_ENV=prod", "LOG=stderr"}));
}

TEST(HostileFile, NullsReadAsEmpty) {
  // Covers four ways to write null: a tilde, null, NULL and no value at all.
  auto cfg = unmarshal("profile: ~\nserver:\n  listen: null\n  postgres_port:\nsites:\n  - name: NULL\n    app: ~\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // unmarshal only reads. The empty profile is accepted here although Profile("") is not valid,
  // because the checks run in Load.
  EXPECT_EQ(cfg->Profile, "");
  EXPECT_EQ(cfg->Server.Listen, "");
  // Null gives zero, not the default port 5432, so unmarshal fills in no defaults.
  EXPECT_EQ(cfg->Server.PostgresPort, 0);
  ASSERT_EQ(cfg->Sites.size(), 1u);
  EXPECT_EQ(cfg->Sites[0].Name, "");
  // App is optional, so null leaves it unset, which differs from an empty value.
  EXPECT_FALSE(cfg->Sites[0].App.has_value());
  // Quotes make the word ordinary text.
  auto quoted = unmarshal("profile: \"null\"\n");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->Profile, "null");
}

TEST(HostileFile, EmptyFileFailsItsChecks) {
  testing::TempDir tmp;
  const std::string path = (tmp / "qova.yaml").string();
  testing::writeText(path, "");
  auto cfg = Load(path);
  ASSERT_FALSE(cfg);
  // An empty file parses without error, hence "invalid config" in place of "parse". The listen
  // address is still empty when the checks run: Load does not put defaults into a file that
  // exists, unlike LoadOrInit with a missing one.
  EXPECT_EQ(cfg.error().message(),
            "invalid config " + path + ": server.listen: expected host:port, got \"\": missing port in address");
}

}  // namespace
}  // namespace qova::config
