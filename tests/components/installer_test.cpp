/*
 * Drives Manager through whole installs in temporary folders: an archive in the sources folder is
 * checked against its digest, unpacked, and ends up as a version folder holding a marker file. A
 * test usually calls putSource, which writes the archive and fills in the digest, then changes one
 * property of the artifact and calls Install. Results are read back from the disk, the marker's
 * JSON and the captured log. Further tests cover components supplied by the system, which are
 * looked up and not unpacked, and the choice of the sources folder.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "components/manager.h"
#include "fixtures.h"
#include "testsupport.h"

namespace qova::components {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::TempDir;
using qova::testing::writeText;
using testing::ArchiveEntry;
using testing::demoArtifact;
using testing::EntryKind;
using testing::LogCapture;
using testing::writeArchive;

// Each test gets new folders, a new log and a new manager. Members are destroyed in reverse order,
// so manager_ goes before the directory its paths lie in.
class Installer : public ::testing::Test {
 protected:
  // The sources folder must exist before putArchive can write into it. The manager gets an empty
  // manifest, since the tests pass their artifacts to it directly.
  void SetUp() override {
    fs::create_directories(sources());
    manager_ = Manager::NewWithManifest(bin().string(), sources().string(), {}, capture_.logger());
  }
  fs::path bin() const { return dir / "bin"; }
  fs::path sources() const { return dir / "sources"; }
  // Puts a good archive of the entry into the sources folder and gives the
  // entry its digest.
  void putSource(Artifact& a, const std::string& body = "#!/bin/sh\necho demo\n",
                 std::vector<ArchiveEntry> extra = {}) {
    // Entries are stored under the strip prefix and so unpack to bin/demo and share/readme. Extras
    // come last, which means that a bad extra is reached after good files have been written.
    std::string p = a.StripPrefix;
    std::vector<ArchiveEntry> entries = {{p + "bin/demo", body, EntryKind::File, 0755}, {p + "share/readme", "docs"}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    putArchive(a, entries);
  }
  // Recomputes the digest each time the archive is replaced. A deliberately bad archive therefore
  // passes the digest check and fails in the later step under test.
  void putArchive(Artifact& a, const std::vector<ArchiveEntry>& entries) {
    writeArchive(sources() / a.Source, a.Archive, entries);
    a.SHA256 = testing::sha256Of(sources() / a.Source);
  }
  nlohmann::json marker(const Artifact& a) const {
    return nlohmann::json::parse(readText(fs::path(manager_->InstallDir(a)) / ".qova-installed"));
  }
  // Collects dot names directly under the component's folder, where unfinished installs keep their
  // work. The marker lies one level deeper and is not counted. The folder must exist, because
  // directory_iterator throws otherwise.
  std::vector<std::string> leftovers(const std::string& component = "demo") const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bin() / component)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".")) out.push_back(name);
    }
    return out;
  }

  TempDir dir;
  LogCapture capture_;
  std::unique_ptr<Manager> manager_;
  Context ctx = Context::background();
};

TEST_F(Installer, InstallsFromLocalSourceWhoseDigestMatches) {
  for (std::string kind : {"tgz", "zip"}) {
    // The kinds get different versions so that the second install has to live beside the first.
    Artifact a = demoArtifact(kind == "zip" ? "2.0.0" : "1.0.0", kind);
    // A usable local source must win over the URL; the test offers nothing to download there.
    a.URL = "http://127.0.0.1:1/never-used";
    putSource(a);
    EXPECT_FALSE(manager_->IsInstalled(a));
    auto st = manager_->Install(ctx, nullptr, a);
    ASSERT_TRUE(st) << st.error().message();
    // The warning is kept for installs without a digest, so a verified one leaves it empty.
    EXPECT_EQ(st->warning, "");
    EXPECT_TRUE(manager_->IsInstalled(a));
    EXPECT_EQ(manager_->ExePath(a), (bin() / "demo" / a.Version / "bin" / "demo").string());
    EXPECT_EQ(readText(manager_->ExePath(a)), "#!/bin/sh\necho demo\n");
    auto m = marker(a);
    EXPECT_EQ(m["version"], a.Version);
    EXPECT_EQ(m["sha256"], testing::sha256Of(sources() / a.Source));
    std::string text = readText(fs::path(manager_->InstallDir(a)) / ".qova-installed");
    // These two checks pin the marker's text, not just its values: two-space indentation,
    // "version" first and no newline at the end.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find("{\n  \"version\""), 0u) << text;
    struct stat st2 {};
    ASSERT_EQ(::stat((fs::path(manager_->InstallDir(a)) / ".qova-installed").c_str(), &st2), 0);
    // Other accounts can read the marker and, with 0755 below, enter the folder, but only the
    // owner can write.
    EXPECT_EQ(st2.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(manager_->InstallDir(a).c_str(), &st2), 0);
    EXPECT_EQ(st2.st_mode & 0777, 0755u);
  }
  EXPECT_TRUE(capture_.contains("verified component"));
  EXPECT_TRUE(capture_.contains("installing component from local source"));
  EXPECT_EQ(manager_->InstalledVersions("demo"), (std::vector<std::string>{"1.0.0", "2.0.0"}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Installer, DigestIsCheckedWithoutRegardToCase) {
  Artifact a = demoArtifact("1.0.0", "tgz");
  putSource(a);
  std::string digest = testing::sha256Of(sources() / a.Source);
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  a.SHA256 = upper;
  auto st = manager_->Install(ctx, nullptr, a);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(capture_.contains("verified component"));
  // The marker records the computed lowercase digest, not the spelling given in the artifact.
  EXPECT_EQ(marker(a)["sha256"], digest);

  Artifact b = demoArtifact("1.0.1", "tgz");
  putSource(b);
  // Set after putSource, which would otherwise overwrite it with the real digest.
  b.SHA256 = std::string(64, '0');
  st = manager_->Install(ctx, nullptr, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "demo 1.0.1 checksum mismatch: got " + testing::sha256Of(sources() / b.Source) +
                                      ", want " + std::string(64, '0'));
  EXPECT_FALSE(manager_->IsInstalled(b));
  // A mismatch is found before anything appears at the install path.
  EXPECT_FALSE(fs::exists(manager_->InstallDir(b)));
}

TEST_F(Installer, MissingExecutableAndBadArchivesFailWithoutMarker) {
  Artifact a = demoArtifact("1.0.0", "tgz");
  // The archive still holds bin/demo, so it unpacks without trouble and fails only when the
  // expected executable is looked for.
  a.Exe = "bin/other";
  putSource(a);
  auto st = manager_->Install(ctx, nullptr, a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "expected executable bin/other missing after unpack: stat " + manager_->ExePath(a) +
                                      ": no such file or directory");
  EXPECT_FALSE(manager_->IsInstalled(a));
  EXPECT_TRUE(manager_->InstalledVersions("demo").empty());

  Artifact b = demoArtifact("1.0.1", "tgz");
  putSource(b, "x", {{b.StripPrefix + "../../../evil", "x"}});
  st = manager_->Install(ctx, nullptr, b);
  ASSERT_FALSE(st);
  // The message shows the name after the prefix was removed, which is the form that gets joined to
  // the target.
  EXPECT_EQ(st.error().message(), "unpack demo: archive entry escapes target dir: \"../../../evil\"");
  EXPECT_FALSE(manager_->IsInstalled(b));

  // A real tgz with its correct digest stands behind the "7z" label. The digest check passes, and
  // the refusal comes from the unpack step.
  Artifact c = demoArtifact("1.0.2", "7z");
  Artifact tgz = demoArtifact("1.0.2", "tgz");
  putSource(tgz);
  c.Source = tgz.Source;
  c.SHA256 = tgz.SHA256;
  st = manager_->Install(ctx, nullptr, c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unpack demo: unsupported archive format \"7z\"");
  // Covers all three failures above: none may leave a working folder behind.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Installer, MarkerRules) {
  Artifact a = demoArtifact("1.0.0", "tgz");
  putSource(a);
  ASSERT_TRUE(manager_->Install(ctx, nullptr, a));

  // A marker naming another version: not installed; EnsureInstalled installs
  // again and rewrites the marker.
  fs::path m = fs::path(manager_->InstallDir(a)) / ".qova-installed";
  writeText(m, R"({"version": "0.9", "sha256": "", "installed_at": "2020-01-01T00:00:00Z"})");
  EXPECT_FALSE(manager_->IsInstalled(a));
  // Listing and checking differ here: the version is still listed under its folder name because a
  // marker is present, while IsInstalled also compares the version inside the marker.
  EXPECT_EQ(manager_->InstalledVersions("demo"), (std::vector<std::string>{"1.0.0"}));
  ASSERT_TRUE(manager_->EnsureInstalled(ctx, nullptr, a));
  EXPECT_TRUE(manager_->IsInstalled(a));
  EXPECT_NE(marker(a)["installed_at"], "2020-01-01T00:00:00Z");

  // Executable deleted: not installed.
  fs::remove(manager_->ExePath(a));
  // The marker is intact at this point, so it does not suffice without the executable.
  EXPECT_FALSE(manager_->IsInstalled(a));
  ASSERT_TRUE(manager_->EnsureInstalled(ctx, nullptr, a));
  EXPECT_TRUE(manager_->IsInstalled(a));

  // A second Install rewrites installed_at.
  std::string before = marker(a)["installed_at"];
  // Install does its work again even when the version is already in place, whereas EnsureInstalled
  // is used above to repair a broken one. The comparison below needs installed_at to differ
  // between two installs in quick succession, so a coarser timestamp would break it.
  ASSERT_TRUE(manager_->Install(ctx, nullptr, a));
  EXPECT_NE(marker(a)["installed_at"], before);

  // A folder without a marker is not listed.
  fs::create_directories(bin() / "demo" / "3.0.0");
  EXPECT_EQ(manager_->InstalledVersions("demo"), (std::vector<std::string>{"1.0.0"}));
  // An unknown component gives an empty list, not an error.
  EXPECT_TRUE(manager_->InstalledVersions("absent").empty());
}

// A re-install that fails halfway leaves the version that was installed as
// it was: its marker never describes half-unpacked files.
TEST_F(Installer, FailedReinstallKeepsPreviousInstallWhole) {
  Artifact a = demoArtifact("1.0.0", "tgz");
  // The extra file has no counterpart in the later archives; it shows at the end whether the old
  // folder was replaced or merely written over.
  putSource(a, "old\n", {{a.StripPrefix + "only-in-old", "o"}});
  ASSERT_TRUE(manager_->Install(ctx, nullptr, a));
  std::string oldMarker = readText(fs::path(manager_->InstallDir(a)) / ".qova-installed");

  // The new archive writes some files, then fails on an escaping entry.
  putArchive(a, {{a.StripPrefix + "bin/demo", "new\n", EntryKind::File, 0755},
                 {a.StripPrefix + "share/readme", "new docs"},
                 {a.StripPrefix + "../../x", "boom"}});
  // The digest matches the new archive, so the failure comes during unpacking, after two files
  // with new contents. None of them may show up in the installed version.
  auto st = manager_->Install(ctx, nullptr, a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(manager_->IsInstalled(a));
  EXPECT_EQ(readText(manager_->ExePath(a)), "old\n");
  EXPECT_EQ(readText(fs::path(manager_->InstallDir(a)) / "share" / "readme"), "docs");
  // Comparing the whole text also catches a marker rewritten with nothing but a new timestamp.
  EXPECT_EQ(readText(fs::path(manager_->InstallDir(a)) / ".qova-installed"), oldMarker);
  EXPECT_TRUE(leftovers().empty());

  // The new archive lacks the executable.
  putArchive(a, {{a.StripPrefix + "share/readme", "new docs"}});
  // Here unpacking succeeds and the check for the executable fails, so the old install must stay
  // in place until that check has passed too.
  ASSERT_FALSE(manager_->Install(ctx, nullptr, a));
  EXPECT_TRUE(manager_->IsInstalled(a));
  EXPECT_EQ(readText(manager_->ExePath(a)), "old\n");
  EXPECT_TRUE(leftovers().empty());

  // A good new archive replaces the old files entirely.
  putSource(a, "new\n");
  ASSERT_TRUE(manager_->Install(ctx, nullptr, a));
  EXPECT_EQ(readText(manager_->ExePath(a)), "new\n");
  // A merge of old and new files would have kept this one.
  EXPECT_FALSE(fs::exists(fs::path(manager_->InstallDir(a)) / "only-in-old"));
  EXPECT_TRUE(leftovers().empty());
}

// What a crash in the middle of an earlier install leaves behind (a staging
// folder, the previous install moved aside) is neither listed nor kept.
TEST_F(Installer, LeftoversOfAnInterruptedInstallAreIgnoredAndCleared) {
  Artifact a = demoArtifact("1.0.0", "tgz");
  putSource(a);
  fs::path staging = bin() / "demo" / ".qova-new-1.0.0-abc123";
  fs::path aside = bin() / "demo" / ".qova-old-1.0.0-def456";
  writeText(staging / "bin" / "demo", "half");
  // The folder moved aside has a marker and an executable, so it looks like a complete install.
  // Listing must leave it out because of its name, not because something is absent.
  writeText(aside / ".qova-installed", R"({"version": "1.0.0"})");
  writeText(aside / "bin" / "demo", "old");
  EXPECT_TRUE(manager_->InstalledVersions("demo").empty());
  EXPECT_FALSE(manager_->IsInstalled(a));
  // Installing the same version clears both folders, although their suffixes come from another
  // run.
  ASSERT_TRUE(manager_->Install(ctx, nullptr, a));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(manager_->InstalledVersions("demo"), (std::vector<std::string>{"1.0.0"}));
}

// Nothing unverified is downloaded. A file the operator put in the offline
// sources folder is installed without a digest, with a warning, but only when
// nobody but root could have placed it: neither it nor its folder may be
// writable by group or others.
TEST_F(Installer, EntryWithoutDigestIsDownloadedNeverAndTakenFromSourcesOnlyWhenOnlyRootCouldPlaceIt) {
  const std::string refusal =
      ": the manifest carries no checksum for it; refusing to install unverified code (use a manifest that lists "
      "its sha256, or a version that has one)";
  struct Case {
    std::string version;
    bool download;        // no file in the sources folder
    unsigned fileMode;    // of the archive in the sources folder
    unsigned folderMode;  // of the sources folder
    std::string error;    // empty: installed with the warning
  };
  const std::string sourcesDir = sources().string();
  // One permission changes at a time: 0664 lets the group write the file and 0646 lets others do
  // so, while 0775 and 01777 open the folder. The sticky bit in 01777 does not excuse a folder
  // that all can write to, since anyone could still add a file.
  std::vector<Case> cases = {
      {"1.0.0", false, 0644, 0755, ""},
      {"1.0.1", true, 0644, 0755, refusal},
      {"1.0.2", false, 0664, 0755, "writable by group or others"},
      {"1.0.3", false, 0646, 0755, "writable by group or others"},
      {"1.0.4", false, 0644, 0775, "refusing unverified " + sourcesDir + ": writable by group or others"},
      {"1.0.5", false, 0644, 01777, "refusing unverified " + sourcesDir + ": writable by group or others"},
  };
  for (const auto& c : cases) {
    Artifact a = demoArtifact(c.version, "tgz");
    a.URL = "http://127.0.0.1:1/demo.tgz";
    if (c.download) {
      // Without a source name there is no local file to consider, which leaves only the URL.
      a.Source = "";
    } else {
      putSource(a);
      // Set explicitly, because the mode of a newly written file depends on the umask.
      fs::permissions(sources() / a.Source, fs::perms(c.fileMode));
    }
    // Cleared after putSource, which has just filled it in.
    a.SHA256 = "";
    fs::permissions(sources(), fs::perms(c.folderMode));
    auto st = manager_->Install(ctx, nullptr, a);
    // Restored before any assertion can leave the loop, so that the next case writes its archive
    // under the normal mode.
    fs::permissions(sources(), fs::perms(0755));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.version << ": " << st.error().message();
      EXPECT_TRUE(manager_->IsInstalled(a));
      const std::string digest = testing::sha256Of(sources() / a.Source);
      EXPECT_TRUE(capture_.contains("installing UNVERIFIED component (no checksum in manifest)")) << c.version;
      // The digest is computed and logged even though there is nothing to compare it with, so the
      // operator can see what was installed.
      EXPECT_TRUE(capture_.contains(digest)) << c.version;
      // The caller gets the same warning to pass on to whoever asked.
      EXPECT_EQ(st->warning, "installing UNVERIFIED component (no checksum in manifest): demo " + c.version +
                                 " (sha256 " + digest + ")");
      continue;
    }
    ASSERT_FALSE(st) << c.version;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.version << ": " << st.error().message();
    // For a download the expected text already holds this wording; for local files it must come in
    // addition to the permission complaint.
    if (!c.download) {
      EXPECT_TRUE(st.error().message().starts_with("demo " + c.version + ": the manifest carries no checksum for it"));
    }
    EXPECT_FALSE(fs::exists(manager_->InstallDir(a))) << c.version;
  }
}

TEST_F(Installer, VersionsThatAreNotPlainFolderNamesAreRefused) {
  // ".." and "1/../../x" would leave the component's folder, an empty version would mean that
  // folder itself, and ".qova-new-x" looks like the working folder of an unfinished install.
  for (std::string v : {"..", "1/../../x", "", ".qova-new-x"}) {
    Artifact a = demoArtifact("1.0.0", "tgz");
    putSource(a);
    // Changed last, so the archive and digest are good and the version alone can cause the
    // refusal.
    a.Version = v;
    auto st = manager_->Install(ctx, nullptr, a);
    ASSERT_FALSE(st) << v;
    EXPECT_TRUE(st.error().message().find("not a plain folder name") != std::string::npos);
  }
}

// A missing system component's refusal names the package that supplies it.
TEST_F(Installer, MissingSystemComponentNamesItsPackage) {
  struct Case {
    std::string component, package;
  };
  // Most package names differ from the component's own, such as apache2 for apache, so the hint
  // cannot be built from the component name.
  for (const Case& c :
       {Case{"nginx", "nginx"}, Case{"apache", "apache2"}, Case{"php", "php8.2-fpm"}, Case{"postgres", "postgresql"},
        Case{"mariadb", "mariadb-server"}, Case{"redis", "redis-server"}}) {
    Artifact a;
    a.Component = c.component;
    a.Version = "system";
    a.Delivery = "system";
    // A path inside the new temporary directory keeps the result independent of the software
    // installed on the machine.
    a.SystemBins = {(dir / "absent").string()};
    auto st = manager_->Install(ctx, nullptr, a);
    ASSERT_FALSE(st) << c.component;
    EXPECT_EQ(st.error().message(), c.component +
                                        " not found on this system; install it via your package manager (looked "
                                        "for: [" +
                                        a.SystemBins[0] + "]); on Debian: `apt-get install " + c.package + "`");
  }
}

TEST_F(Installer, SystemDeliveryOnlyLooksForTheExecutable) {
  Artifact a;
  a.Component = "tool";
  a.Version = "system";
  a.Delivery = "system";
  fs::create_directories(dir / "only-a-dir");
  // The first entry is a pattern with no match yet; the second exists but is a folder, which does
  // not count as an executable.
  a.SystemBins = {(dir / "nothing*").string(), (dir / "only-a-dir").string()};
  EXPECT_FALSE(manager_->IsInstalled(a));
  EXPECT_EQ(manager_->ExePath(a), "");
  auto st = manager_->Install(ctx, nullptr, a);
  ASSERT_FALSE(st);
  // The tried paths are joined by a space inside the brackets. This component has no package hint,
  // so the message ends there.
  EXPECT_EQ(st.error().message(), "tool not found on this system; install it via your package manager (looked for: [" +
                                      a.SystemBins[0] + " " + a.SystemBins[1] + "])");

  // Now "nothing*" matches. The same manager sees the file at once, so the lookup is not
  // remembered from the earlier failure.
  writeText(dir / "nothing-here", "#!/bin/sh\n");
  EXPECT_TRUE(manager_->IsInstalled(a));
  EXPECT_EQ(manager_->ExePath(a), (dir / "nothing-here").string());
  ASSERT_TRUE(manager_->Install(ctx, nullptr, a));
  EXPECT_TRUE(capture_.contains("using system component"));
  // A system component is used where it is; nothing is copied into the bin folder.
  EXPECT_FALSE(fs::exists(bin() / "tool"));
}

TEST(SourcesDir, EnvironmentFirstThenData) {
  platform::Paths paths;
  paths.Data = "/var/lib/qova";
  // The last argument replaces a value that the environment may already hold.
  setenv("QOVA_SOURCES", "/srv/offline", 1);
  EXPECT_EQ(resolveSourcesDir(paths), "/srv/offline");
  // Removing the variable lets the second call reach the fallback under Data and keeps the setting
  // from later tests in the same process.
  unsetenv("QOVA_SOURCES");
  // The test binary has no "binaries" folder beside it.
  EXPECT_EQ(resolveSourcesDir(paths), "/var/lib/qova/sources");
}

}  // namespace
}  // namespace qova::components
