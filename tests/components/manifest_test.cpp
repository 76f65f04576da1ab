/*
 * Pins down the built-in artifact list and the parser and selector around it. LoadDefault supplies
 * the list, and the tests index it by position, so reordering it breaks them even when its
 * contents stay the same. Resolve narrows the list by component, OS and architecture before it
 * applies the selector; small hand-made manifests cover the ties that the built-in table lacks.
 * The parser is tried on literal documents and on a round trip through manifestJson.
 */
#include "components/manifest.h"

#include <gtest/gtest.h>

#include "components/manager.h"
#include "components/system.h"

namespace qova::components {
namespace {

// A failed load is recorded as a test failure but still returns an empty Manifest, because gtest's
// ASSERT macros need a void function. Callers that index the list must check its size first.
Manifest builtin() {
  auto list = LoadDefault();
  // error() is reached only when the load failed, since gtest evaluates the streamed text in the
  // failing branch alone.
  EXPECT_TRUE(list) << list.error().message();
  return Manifest{list ? *list : std::vector<Artifact>{}};
}

TEST(BuiltinManifest, HoldsTheTwentyFourEntriesInOrder) {
  Manifest m = builtin();
  // Must stop the test on a mismatch: the loop and the fixed indexes below would read past the end
  // of a shorter list.
  ASSERT_EQ(m.Artifacts.size(), 24u);
  const char* order[][4] = {
      {"nginx", "1.31.1", "windows", "amd64"},  {"apache", "2.4.67", "windows", "amd64"},
      {"php", "8.5.7", "windows", "amd64"},     {"php", "8.4.22", "windows", "amd64"},
      {"postgres", "18.4", "windows", "amd64"}, {"nginx", "system", "linux", "amd64"},
      {"php", "system", "linux", "amd64"},      {"postgres", "system", "linux", "amd64"},
      {"apache", "system", "linux", "amd64"},   {"python", "system", "linux", "amd64"},
      {"python", "system", "darwin", "arm64"},  {"node", "system", "linux", "amd64"},
      {"node", "system", "darwin", "arm64"},    {"ruby", "system", "linux", "amd64"},
      {"ruby", "system", "darwin", "arm64"},    {"mariadb", "11.8.8", "windows", "amd64"},
      {"mariadb", "system", "linux", "amd64"},  {"mariadb", "system", "darwin", "arm64"},
      {"redis", "5.0.14", "windows", "amd64"},  {"redis", "system", "linux", "amd64"},
      {"redis", "system", "darwin", "arm64"},   {"mailpit", "1.30.1", "windows", "amd64"},
      {"mailpit", "system", "linux", "amd64"},  {"mailpit", "1.30.1", "darwin", "arm64"},
  };
  // Messages use i + 1, so a mismatch in m.Artifacts[15] is reported as 16. The parser's own
  // messages count from one as well.
  for (size_t i = 0; i < 24; ++i) {
    const auto& a = m.Artifacts[i];
    EXPECT_EQ(a.Component, order[i][0]) << i + 1;
    EXPECT_EQ(a.Version, order[i][1]) << i + 1;
    EXPECT_EQ(a.OS, order[i][2]) << i + 1;
    EXPECT_EQ(a.Arch, order[i][3]) << i + 1;
    // IsSystem looks at Delivery, not at the version text, so this ties the two together: an entry
    // with version "system" must also be delivered that way, and no other may be.
    EXPECT_EQ(a.IsSystem(), a.Version == "system") << i + 1;
  }
  const auto& nginx = m.Artifacts[0];
  EXPECT_EQ(nginx.StripPrefix, "nginx-1.31.1/");
  EXPECT_EQ(nginx.Exe, "nginx.exe");
  EXPECT_EQ(nginx.Source, "nginx-1.31.1.zip");
  // Only the tail is compared, so the host and the leading path can change without breaking the
  // test.
  EXPECT_TRUE(nginx.URL.ends_with("/binaries/nginx-1.31.1.zip")) << nginx.URL;
  // Index 15 is the Windows build of mariadb. It carries both channels, which is why "latest" and
  // "lts" both give 11.8.8 in the Resolve table below.
  EXPECT_EQ(m.Artifacts[15].Channels, (std::vector<std::string>{"latest", "lts"}));
  EXPECT_TRUE(m.Artifacts[15].SourceURL.ends_with("/source/mariadb-11.8.8-src.tar.gz"));
  // The star stands for the version folder; resolveSystem later picks the highest version that
  // matches.
  EXPECT_EQ(m.Artifacts[7].SystemBins, (std::vector<std::string>{"/usr/lib/postgresql/*/bin/postgres"}));
  EXPECT_EQ(m.Artifacts[8].SystemConfDir, "/usr/lib/apache2/modules");
  // On Linux the mail catcher is the program's own.
  EXPECT_TRUE(m.Artifacts[22].IsSystem());
  EXPECT_EQ(m.Artifacts[22].SystemBins, (std::vector<std::string>{std::string(kSelfExecutable)}));
  EXPECT_TRUE(m.Artifacts[22].URL.empty());
}

TEST(Resolve, BuiltinTableForWindows) {
  Manifest m = builtin();
  struct Case {
    const char* component;
    const char* selector;
    const char* want;  // nullptr: not found
  };
  // Windows has two php entries, 8.5.7 on "latest" and 8.4.22 on "lts". A version selector must
  // match in full, so "8.4" finds nothing. The "system" entries belong to Linux and macOS, which
  // leaves python, node and ruby without any match here.
  const Case cases[] = {
      {"php", "", "8.5.7"},
      {"php", "latest", "8.5.7"},
      {"php", "lts", "8.4.22"},
      {"php", "8.4.22", "8.4.22"},
      {"php", "8.4", nullptr},
      {"mariadb", "", "11.8.8"},
      {"mariadb", "latest", "11.8.8"},
      {"mariadb", "lts", "11.8.8"},
      {"nginx", "lts", nullptr},
      {"nginx", "system", nullptr},
      {"python", "", nullptr},
      {"node", "latest", nullptr},
      {"ruby", "system", nullptr},
  };
  for (const auto& c : cases) {
    auto got = m.Resolve(c.component, c.selector, "windows", "amd64");
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.component << " " << c.selector;
    } else {
      ASSERT_TRUE(got) << c.component << " " << c.selector;
      EXPECT_EQ(got->Version, c.want) << c.component << " " << c.selector;
    }
  }
}

TEST(Resolve, SelectionRules) {
  // Component, OS and architecture are fixed, so list order, version and channels alone decide
  // what Resolve picks.
  auto entry = [](std::string v, std::vector<std::string> ch) {
    Artifact a;
    a.Component = "x";
    a.Version = std::move(v);
    a.OS = "linux";
    a.Arch = "amd64";
    a.Channels = std::move(ch);
    return a;
  };
  // Two entries both "latest": the first wins. An entry whose version equals
  // another's channel wins that selector.
  Manifest both{{entry("3", {"latest"}), entry("2", {"latest", "stable"}), entry("stable", {})}};
  EXPECT_EQ(both.Resolve("x", "", "linux", "amd64")->Version, "3");
  EXPECT_EQ(both.Resolve("x", "latest", "linux", "amd64")->Version, "3");
  // "stable" is a channel of "2" and the version of the third entry. The exact version wins
  // although it stands later in the list.
  EXPECT_EQ(both.Resolve("x", "stable", "linux", "amd64")->Version, "stable");

  // No "latest" channel: empty falls back to the first entry, "latest" finds
  // nothing.
  Manifest none{{entry("5", {"lts"}), entry("4", {})}};
  EXPECT_EQ(none.Resolve("x", "", "linux", "amd64")->Version, "5");
  EXPECT_FALSE(none.Resolve("x", "latest", "linux", "amd64"));
  // Versions filters by platform too: both entries are for Linux, so Windows gets an empty list,
  // not an error.
  EXPECT_TRUE(none.Versions("x", "windows", "amd64").empty());
  EXPECT_EQ(none.Versions("x", "linux", "amd64").size(), 2u);
}

TEST(Artifact, SystemAndVerifiedQueries) {
  Artifact a;
  EXPECT_FALSE(a.IsSystem());
  // The comparison is case-sensitive: "System" is not "system".
  a.Delivery = "System";
  EXPECT_FALSE(a.IsSystem());
  a.Delivery = "system";
  EXPECT_TRUE(a.IsSystem());
  EXPECT_FALSE(a.Verified());
  // A SHA-256 digest is 32 bytes, so 64 hexadecimal characters. Verified depends on the digest in
  // the entry; no file is hashed here.
  a.SHA256 = std::string(64, 'a');
  EXPECT_TRUE(a.Verified());
}

TEST(ParseManifest, IgnoresUnknownKeysAndToleratesEmpty) {
  // Unknown keys are skipped whatever their type, here a text and a number, and null for a list
  // reads as an empty list.
  auto m = parseManifest(R"({"_comment": "x", "artifacts": [{"component": "x", "version": "1", "os": "linux",
      "arch": "amd64", "_note": 5, "channels": null}]})");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Artifacts.size(), 1u);
  EXPECT_EQ(m->Artifacts[0].Version, "1");
  // A missing, empty or null list is a valid manifest with no artifacts, and Resolve on it answers
  // "not found".
  for (const char* doc : {"{}", R"({"artifacts": []})", R"({"artifacts": null})"}) {
    auto e = parseManifest(doc);
    ASSERT_TRUE(e) << doc;
    EXPECT_TRUE(e->Artifacts.empty());
    EXPECT_FALSE(e->Resolve("nginx", "", "linux", "amd64"));
  }
}

TEST(ParseManifest, RefusesMalformedDocumentsAndDigests) {
  const std::string okDigest(64, 'A');  // letter case does not matter
  EXPECT_TRUE(parseManifest(R"({"artifacts": [{"component": "x", "sha256": ")" + okDigest + R"("}]})"));
  // In order: no document, a wrong top-level type, a number for the list, a number for text, text
  // for a list, a digest that is too short, and one whose letters are not hexadecimal.
  const char* bad[] = {
      "",
      "[]",
      "{\"artifacts\": 3}",
      R"({"artifacts": [{"version": 1}]})",
      R"({"artifacts": [{"channels": "latest"}]})",
      R"({"artifacts": [{"component": "x", "sha256": "abc"}]})",
      R"({"artifacts": [{"component": "x", "sha256": "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}]})",
  };
  for (const char* doc : bad) EXPECT_FALSE(parseManifest(doc)) << doc;
  auto e = parseManifest(R"({"artifacts": [{"component": "x", "sha256": "abc"}]})");
  EXPECT_EQ(e.error().message(), "artifact 1: invalid sha256 \"abc\" (want 64 hexadecimal characters)");
}

TEST(ParseManifest, WrittenFormRoundTripsAndIgnoresComments) {
  auto list = LoadDefault();
  ASSERT_TRUE(list);
  std::string text = manifestJson(*list);
  auto again = parseManifest(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Artifacts, *list);
  EXPECT_TRUE(Manager::sameManifest(*list, again->Artifacts));
  // The built-in document's comments never reach the Artifact values, so the written form cannot
  // contain them.
  EXPECT_EQ(text.find("_comment"), std::string::npos);
  auto changed = *list;
  // Relies on the first entry having channels; with none, clearing them would change nothing and
  // the lists would still compare equal.
  changed[0].Channels.clear();
  EXPECT_FALSE(Manager::sameManifest(*list, changed));
}

}  // namespace
}  // namespace qova::components
