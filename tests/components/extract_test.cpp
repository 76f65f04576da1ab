/*
 * Checks archive unpacking from the bare name rules up to real archives on disk. Two tables give
 * plain strings to relUnder and safeJoin, which settle where an entry may land. The parameterised
 * tests then write an archive with writeArchive, unpack it into the "out" folder of a temporary
 * directory and inspect the tree that results, once as zip and once as tgz. The closing tests deal
 * with links, where the outcome depends on the format or on what already sits in the target.
 */
#include "components/extract.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "testsupport.h"

namespace qova::components {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::TempDir;
using testing::ArchiveEntry;
using testing::EntryKind;
using testing::writeArchive;

// Uses lstat so that a link would report its own mode, not that of the file it points to. The mask
// drops the file type and the setuid, setgid and sticky bits, leaving a value that compares
// directly with an octal literal.
mode_t permOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(RelUnder, Table) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* want;  // nullptr: skipped
  };
  // Backslashes count as slashes in both the name and the prefix, and the result has no leading
  // slash. Nothing left after stripping means the entry is skipped, as for the prefix folder
  // itself.
  const Case cases[] = {
      {"nginx-1.31.1/nginx.exe", "nginx-1.31.1/", "nginx.exe"},
      {"README", "nginx-1.31.1/", nullptr},
      {"nginx-1.31.1/", "nginx-1.31.1/", nullptr},
      {"pgsql\\bin\\postgres.exe", "pgsql/", "bin/postgres.exe"},
      {"pgsql/bin/x", "pgsql\\", "bin/x"},
      {"/abs/file", "", "abs/file"},
      {"nginx-1.31.10/x", "nginx-1.31.1", "0/x"},  // plain text, not per element
      {"", "", nullptr},
      {"/", "", nullptr},
  };
  for (const auto& c : cases) {
    auto got = relUnder(c.name, c.prefix);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(SafeJoin, Table) {
  struct Case {
    const char* rel;
    const char* want;  // nullptr: escapes
  };
  // Dots are resolved by depth: "a/../b.txt" goes 1, 0 and stays inside, while "a/../../x" goes 1,
  // 0, -1 and escapes. "../t2/x" resolves to /t2/x, which a bare string comparison with "/t" would
  // wrongly accept. An absolute name is re-rooted under the target.
  const Case cases[] = {
      {"a/b", "/t/a/b"},    {"a/../b.txt", "/t/b.txt"},       {".", "/t"}, {"../x", nullptr}, {"a/../../x", nullptr},
      {"../t2/x", nullptr}, {"/etc/passwd", "/t/etc/passwd"},
  };
  for (const auto& c : cases) {
    auto got = safeJoin("/t", c.rel);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_EQ(got.error().message(), std::string("archive entry escapes target dir: \"") + c.rel + "\"");
    } else {
      ASSERT_TRUE(got) << c.rel;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The parameter serves both as file extension and as the Archive value of the artifact. Googletest
// builds a new fixture for each test, so each starts with its own temporary directory.
class Extract : public ::testing::TestWithParam<std::string> {
 protected:
  std::string kind() const { return GetParam(); }
  fs::path archive() const { return dir / ("a." + kind()); }
  fs::path target() const { return dir / "out"; }
  // Replaces the archive of an earlier call but leaves the target folder's contents alone; a test
  // that calls it repeatedly must clear the target itself.
  Status run(const std::vector<ArchiveEntry>& entries, const std::string& strip = "") {
    writeArchive(archive(), kind(), entries);
    fs::create_directories(target());
    Artifact a;
    a.Archive = kind();
    a.StripPrefix = strip;
    return unpack(archive().string(), target().string(), a);
  }
  TempDir dir;
};

TEST_P(Extract, StripPrefixAndModes) {
  // Each entry stands for one rule: stored modes, a mode of 0, a harmless "..", a name outside the
  // prefix, and a non-ASCII name given as UTF-8 bytes.
  auto st = run({{"demo-1/", "", EntryKind::Dir, 0755},
                 {"demo-1/bin/demo", "#!/bin/sh\n", EntryKind::File, 0755},
                 {"demo-1/etc/conf", "x=1\n", EntryKind::File, 0600},
                 {"demo-1/zero", "z", EntryKind::File, 0},
                 {"demo-1/a/../b.txt", "b", EntryKind::File, 0644},
                 {"README", "top level", EntryKind::File, 0644},
                 {"demo-1/caf\xc3\xa9.txt", "utf8", EntryKind::File, 0644}},
                "demo-1/");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readText(target() / "bin/demo"), "#!/bin/sh\n");
  EXPECT_EQ(permOf(target() / "bin/demo"), 0755u);
  EXPECT_EQ(permOf(target() / "etc/conf"), 0600u);
  // An entry stored without any permission bits gets 0644, otherwise its owner could not read it.
  EXPECT_EQ(permOf(target() / "zero"), 0644u);
  // No entry describes "bin" itself; it arises as the parent of bin/demo.
  EXPECT_EQ(permOf(target() / "bin"), 0755u);
  EXPECT_EQ(readText(target() / "b.txt"), "b");
  EXPECT_EQ(readText(target() / "caf\xc3\xa9.txt"), "utf8");
  EXPECT_FALSE(fs::exists(target() / "README"));
  EXPECT_FALSE(fs::exists(target() / "demo-1"));
}

TEST_P(Extract, BackslashNamesAreForwardSlashNames) {
  auto st = run({{"pgsql\\bin\\postgres.exe", "pg", EntryKind::File, 0755}}, "pgsql/");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readText(target() / "bin" / "postgres.exe"), "pg");
}

TEST_P(Extract, EscapingEntriesFailTheWholeUnpack) {
  // The first set puts a good entry ahead of the bad one, so a partly successful unpack must still
  // report failure. The others reach the parent through backslashes, through a folder that is left
  // again, and through mixed separators.
  const std::vector<std::vector<ArchiveEntry>> hostile = {
      {{"ok.txt", "fine"}, {"../../evil", "x"}},
      {{"..\\..\\evil", "x"}},
      {{"a/../../evil", "x"}},
      {{"sub/..\\..\\evil", "x"}},
  };
  for (const auto& entries : hostile) {
    fs::remove_all(target());
    auto st = run(entries);
    ASSERT_FALSE(st) << entries.back().name;
    EXPECT_TRUE(st.error().message().starts_with("archive entry escapes target dir: ")) << st.error().message();
    // Two places are checked because the names climb differently: "a/../../evil" ends one level
    // above the target, in dir, while "../../evil" ends two levels above, beside dir.
    EXPECT_FALSE(fs::exists(dir / "evil"));
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil"));
  }
  // An absolute name lands inside the target.
  fs::remove_all(target());
  auto st = run({{"/abs.txt", "abs"}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readText(target() / "abs.txt"), "abs");
}

TEST_P(Extract, UnsupportedKind) {
  Artifact a;
  a.Archive = "rar";
  // The archive path does not exist, so getting this message shows that the kind is checked before
  // the file is opened.
  auto st = unpack("/nonexistent", target().string(), a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported archive format \"rar\"");
}

TEST_P(Extract, TruncatedArchiveFails) {
  writeArchive(archive(), kind(), {{"big", std::string(200000, 'x')}});
  auto data = readText(archive());
  // Cutting the second half leaves a valid beginning: the gzip stream stops early, and the zip
  // loses the directory records stored at its end.
  qova::testing::writeText(archive(), data.substr(0, data.size() / 2));
  fs::create_directories(target());
  Artifact a;
  a.Archive = kind();
  EXPECT_FALSE(unpack(archive().string(), target().string(), a));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Extract, ::testing::Values("zip", "tgz"));

TEST(ExtractTar, LinksAreNeverCreated) {
  TempDir dir;
  fs::path arch = dir / "l.tgz";
  fs::path out = dir / "out";
  fs::create_directories(out);
  writeArchive(arch, "tgz",
               {{"real", "data"},
                {"sym", "", EntryKind::Symlink, 0777, "/etc/passwd"},
                {"escape", "", EntryKind::Symlink, 0777, "../../"},
                {"hard", "", EntryKind::Hardlink, 0644, "real"},
                // A file written "through" the link name must become a plain
                // file or fail, never land outside.
                {"escape/pwned", "x"}});
  Artifact a;
  a.Archive = "tgz";
  auto st = unpack(arch.string(), out.string(), a);
  // Link entries in a tar are passed over without an error, so the files around them still arrive.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readText(out / "real"), "data");
  // symlink_status looks at the name itself; a plain exists would follow a link and miss a
  // dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "sym")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "hard")));
  // "escape" exists as a real folder, made for the entry "escape/pwned". Had the link been
  // created, "../../" would have led from out to the parent of dir, which the last check covers.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(out / "escape")));
  EXPECT_EQ(readText(out / "escape" / "pwned"), "x");
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "pwned"));
}

TEST(ExtractZip, SymlinkEntriesBecomeRegularFiles) {
  TempDir dir;
  fs::path arch = dir / "l.zip";
  fs::path out = dir / "out";
  fs::create_directories(out);
  writeArchive(arch, "zip", {{"link", "", EntryKind::Symlink, 0777, "/etc/passwd"}});
  Artifact a;
  a.Archive = "zip";
  auto st = unpack(arch.string(), out.string(), a);
  ASSERT_TRUE(st) << st.error().message();
  // Unlike in a tar, the entry is kept, but as an ordinary file under its own name.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "link")));
}

TEST(ExtractZip, PreexistingLinkInTargetIsNotFollowed) {
  TempDir dir;
  fs::path arch = dir / "f.zip";
  fs::path out = dir / "out";
  fs::create_directories(out);
  qova::testing::writeText(dir / "victim", "keep");
  // Two links planted beforehand lead to the same victim: one is the final name of an entry, the
  // other a folder on the way to it. Both unpacks must fail, and one look at the victim covers
  // both.
  fs::create_symlink(dir / "victim", out / "file");
  fs::create_symlink(dir.path(), out / "sub");
  writeArchive(arch, "zip", {{"file", "overwritten"}});
  Artifact a;
  a.Archive = "zip";
  EXPECT_FALSE(unpack(arch.string(), out.string(), a));
  writeArchive(arch, "zip", {{"sub/victim", "overwritten"}});
  EXPECT_FALSE(unpack(arch.string(), out.string(), a));
  EXPECT_EQ(readText(dir / "victim"), "keep");
}

}  // namespace
}  // namespace qova::components
