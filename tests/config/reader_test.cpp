// Files in our own layout are read by a fast reader; everything else by
// yaml-cpp. Both must build the same tree, marks included, so a file gives
// the same model and the same messages whichever reader took it.

#include <random>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/yaml.h"
#include "config/yaml_tree.h"
#include "print.h"

namespace qova::config {
namespace {

// Walks both trees in step and compares kind, text, quoting and position at every node. where
// grows by one child index per level, so "/0/2" means the third child of the first child. The
// function returns void because gtest's fatal assertions need that.
void expectSame(const yaml::Node* a, const yaml::Node* b, const std::string& where) {
  ASSERT_NE(a, nullptr) << where;
  ASSERT_NE(b, nullptr) << where;
  EXPECT_EQ(a->kind, b->kind) << where;
  EXPECT_EQ(a->text, b->text) << where;
  EXPECT_EQ(a->quoted, b->quoted) << where << " " << a->text;
  EXPECT_EQ(a->mark.line, b->mark.line) << where << " " << a->text;
  EXPECT_EQ(a->mark.column, b->mark.column) << where << " " << a->text;
  // Fatal, since the loop below indexes both lists with one counter and would run past the end of
  // the shorter one.
  ASSERT_EQ(a->items.size(), b->items.size()) << where;
  for (size_t i = 0; i < a->items.size(); ++i) {
    expectSame(a->items[i], b->items[i], where + "/" + std::to_string(i));
    // A fatal assertion leaves only the call it is in. Without this check the callers would go on
    // comparing siblings of trees that already differ in shape.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Random text over characters that matter to YAML.
std::string randomText(std::mt19937& rng) {
  // Every piece is a complete UTF-8 sequence, so any combination stays valid UTF-8 and can be
  // marshalled. Whole words such as yes, null and 8.10 are included because single characters
  // would rarely form them.
  static const std::vector<std::string> kPieces = {"a",
                                                   "Z",
                                                   "0",
                                                   "9",
                                                   ".",
                                                   "-",
                                                   "_",
                                                   "/",
                                                   ":",
                                                   "@",
                                                   "+",
                                                   " ",
                                                   "#",
                                                   "'",
                                                   "\"",
                                                   "\\",
                                                   "\n",
                                                   "\t",
                                                   "{",
                                                   "}",
                                                   "[",
                                                   "]",
                                                   ",",
                                                   "&",
                                                   "*",
                                                   "!",
                                                   "|",
                                                   ">",
                                                   "%",
                                                   "?",
                                                   "~",
                                                   "é",
                                                   "\xc2\x85",
                                                   "\xe2\x80\xa8",
                                                   "\xef\xbb\xbf",
                                                   "\x01",
                                                   "\x7f",
                                                   "yes",
                                                   "off",
                                                   "null",
                                                   "8.10",
                                                   "0x",
                                                   "e3"};
  std::string out;
  // Gives 0 to 5 pieces, so empty texts occur as well. Taking the remainder directly keeps the
  // texts the same with every standard library, which the standard's distribution classes do not
  // promise.
  size_t n = rng() % 6;
  for (size_t i = 0; i < n; ++i) out += kPieces[rng() % kPieces.size()];
  return out;
}

// Fills the free text fields with random text and keeps names, domains and roots regular. The
// order of the draws matters: adding or moving one changes every configuration generated after it
// from the same seed.
Config randomConfig(std::mt19937& rng) {
  Config cfg = Default();
  cfg.Server.NginxVersion = randomText(rng);
  cfg.Server.DefaultPHPVersion = randomText(rng);
  cfg.Controller.ID = randomText(rng);
  cfg.Controller.Priority = rng() % 3;
  // The cast comes before the subtraction because the generator's result is unsigned. A draw of 0
  // then gives -2 instead of wrapping to a huge number; the range is -2 to 2.
  cfg.Backup.Retention = static_cast<int64_t>(rng() % 5) - 2;
  for (int s = 0; s < 3; ++s) {
    Site site;
    site.Name = "s" + std::to_string(s);
    site.Domains = {site.Name + ".local"};
    site.Root = "/srv/" + site.Name;
    site.Engine = "lean";
    site.TLS.Mode = "off";
    site.PHPVersion = randomText(rng);
    // Half of the sites get no app at all. The others may get one whose fields are all empty,
    // which is a different state and must survive as such.
    if (rng() % 2) {
      site.App = AppSpec{};
      // The start value is drawn once, so the list gets 0 to 2 entries.
      for (size_t i = rng() % 3; i > 0; --i) site.App->Env.push_back(randomText(rng));
      site.App->Dir = randomText(rng);
    }
    site.Enabled = rng() % 2;
    cfg.Sites.push_back(site);
  }
  for (size_t w = rng() % 3; w > 0; --w) {
    Worker worker;
    worker.Name = "w" + std::to_string(w);
    // A braced list is evaluated from left to right, so the two draws have a fixed order.
    worker.Command = {randomText(rng), randomText(rng)};
    cfg.Workers.push_back(worker);
  }
  return cfg;
}

TEST(Readers, BothReadersBuildTheSameTreeFromOurOwnFiles) {
  // The fixed seed yields the same configurations on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::vector<Config> configs = {Default()};
  for (int i = 0; i < 300; ++i) configs.push_back(randomConfig(rng));
  for (const Config& cfg : configs) {
    auto text = marshal(cfg);
    ASSERT_TRUE(text) << text.error().message();
    yaml::Tree fast, general;
    // The fast reader reports a layout it does not take by returning false. Asserting on it
    // matters: if the writer's style drifted away from what this reader accepts, files would still
    // load, only by the slower route, and nothing else would show it.
    ASSERT_TRUE(yaml::readOwnLayout(*text, fast)) << "our own output must take the fast path:\n" << *text;
    // The general reader signals bad input by throwing, unlike the fast one.
    ASSERT_NO_THROW(yaml::readGeneral(*text, general)) << *text;
    expectSame(fast.root, general.root, "");
    // Stops at the first pair of trees that differ in shape and prints the text behind it.
    // Mismatches in single fields are not fatal and let the loop go on.
    if (HasFatalFailure()) {
      ADD_FAILURE() << *text;
      return;
    }
    auto decoded = yaml::decode(fast, text->size());
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Equal trees could still be wrong in the same way, so the decoded result is also compared
    // with the configuration that was written.
    EXPECT_EQ(*decoded, cfg);
  }
}

TEST(Readers, AnythingElseFallsBackToTheGeneralReader) {
  const std::string own = *marshal(Default());
  // Replaces the first match in the default file, so a case differs from our own layout in one
  // place. A pattern that is missing makes replace throw.
  auto edited = [&](std::string from, std::string to) {
    std::string text = own;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Text, and whether it is still valid YAML.
  const std::vector<std::pair<std::string, bool>> foreign = {
      {"# a comment\n" + own, true},
      {edited("profile: dev", "profile: dev # inline"), true},
      {edited("profile: dev", "profile: 'dev'"), true},
      {edited("profile: dev", "profile:   dev"), true},
      {edited("  listen: \"0.0.0.0:80\"", "    listen: \"0.0.0.0:80\""), false},
      {edited("  listen: \"0.0.0.0:80\"", "\tlisten: \"0.0.0.0:80\""), false},
      {edited("sites: []", "sites:\n- name: a"), true},
      {edited("sites: []", "sites: [ ]"), true},
      {edited("controller: {}", "controller:"), true},
      {edited("profile: dev", "profile: &p dev"), true},
      {edited("profile: dev", "profile: yes"), true},
      {edited("profile: dev", "profile: \"d\\u00e9v\\N\""), true},
      {own.substr(0, own.size() - 1), true},
      {"---\n" + own, true},
      {own + "...\n", true},
  };
  // Small departures are enough to leave the fast path: an inline comment, extra spaces, single
  // quotes, or just the missing final newline. The two indentation cases are not valid YAML at
  // all, so both readers must turn them down.
  for (const auto& [text, valid] : foreign) {
    yaml::Tree tree;
    EXPECT_FALSE(yaml::readOwnLayout(text, tree)) << text;
    // The general reader then decides.
    auto cfg = unmarshal(text);
    // unmarshal accepts values that Load would refuse: "profile: yes" counts as valid here because
    // only the syntax and the types are judged, not the list of allowed profiles.
    EXPECT_EQ(static_cast<bool>(cfg), valid) << text << "\n" << (cfg ? "" : cfg.error().message());
  }
}

}  // namespace
}  // namespace qova::config
