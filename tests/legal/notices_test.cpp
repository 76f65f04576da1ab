// The embedded notices against what the built executable really loads, and
// the component licence index against the built-in manifest.
#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "components/manifest.h"
#include "lazylib/lazylib.h"
#include "legal/legal.h"
#include "support/testsupport.h"

namespace qova::legal {
namespace {

// The file names ldd lists for the program (the kernel's vDSO has no file
// and is left out).
std::set<std::string> lddLibraries(const std::filesystem::path& exe) {
  int status = -1;
  std::string out = qova::testing::shell("ldd '" + exe.string() + "'", &status);
  EXPECT_EQ(status, 0) << out;
  std::set<std::string> libs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, arrow, path;
    words >> first >> arrow >> path;
    if (first.empty() || first.starts_with("linux-vdso")) continue;
    libs.insert(std::filesystem::path(first).filename().string());
  }
  return libs;
}

// What the program loads: ldd's list of the executable, and each library it
// opens on first use with ldd's list of that library.
std::set<std::string> programLibraries(const std::filesystem::path& exe) {
  auto libs = lddLibraries(exe);
  for (const auto& [soname, function] :
       {std::pair{lazylib::kCurl, "curl_easy_init"}, std::pair{lazylib::kArchive, "archive_read_new"}}) {
    Dl_info info{};
    void* fn = lazylib::symbol(soname, function);
    EXPECT_NE(fn, nullptr) << lazylib::loadError(soname);
    if (fn == nullptr || ::dladdr(fn, &info) == 0 || info.dli_fname == nullptr) continue;
    libs.insert(soname);
    libs.merge(lddLibraries(info.dli_fname));
  }
  return libs;
}

const Library* findRow(std::string_view module) {
  auto libs = libraries();
  auto it = std::find_if(libs.begin(), libs.end(), [&](const Library& l) { return l.module == module; });
  return it == libs.end() ? nullptr : &*it;
}

// The table row of a module: the notices line that starts with its name.
std::string tableRow(std::string_view module) {
  std::istringstream in{std::string(thirdPartyNotices())};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(std::string(module) + " ")) return line;
  }
  return {};
}

// A sanitizer build also loads the sanitizers' runtimes: tools of that
// build, no library the product ships.
bool sanitizerRuntime(std::string_view lib) {
#ifdef QOVA_SANITIZED
  for (std::string_view runtime : {"libasan.so", "libubsan.so", "liblsan.so", "libtsan.so"}) {
    if (lib.starts_with(runtime)) return true;
  }
#endif
  (void)lib;
  return false;
}

TEST(Notices, NameEveryLibraryTheExecutableLoadsWithItsLicence) {
  auto exe = qova::testing::buildDir() / "qova";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  auto loaded = programLibraries(exe);
  ASSERT_FALSE(loaded.empty());
  for (const auto& lib : loaded) {
    if (sanitizerRuntime(lib)) continue;
    const Library* row = findRow(lib);
    ASSERT_NE(row, nullptr) << lib << " is loaded but missing from scripts/notices.list";
    EXPECT_TRUE(row->shared) << lib;
    std::string line = tableRow(lib);
    EXPECT_NE(line.find(std::string(row->license)), std::string::npos) << "no licence on the row of " << lib;
  }
  // No stale rows: every shared library of the list is still loaded.
  for (const Library& row : libraries()) {
    if (row.shared) {
      EXPECT_TRUE(loaded.contains(std::string(row.module))) << row.module << " is no longer loaded";
    }
  }
}

TEST(Notices, EmbedEachPackagesCopyrightFile) {
  std::set<std::string> done;
  for (const Library& row : libraries()) {
    if (!done.insert(std::string(row.package)).second) continue;
    std::ifstream f("/usr/share/doc/" + std::string(row.package) + "/copyright");
    ASSERT_TRUE(f) << row.package;
    std::string first;
    while (first.empty() && std::getline(f, first)) {
    }
    EXPECT_NE(thirdPartyNotices().find("--- " + std::string(row.package) + " ("), std::string::npos) << row.package;
    EXPECT_NE(thirdPartyNotices().find(first), std::string::npos) << row.package;
  }
}

TEST(Notices, BannerSaysWhichLibrariesAreCopyleft) {
  std::string_view text = thirdPartyNotices();
  EXPECT_TRUE(text.starts_with("QOVA Dezuv — THIRD-PARTY SOFTWARE NOTICES\n"));
  EXPECT_NE(text.find("MODULE"), std::string_view::npos);
  EXPECT_NE(text.find("LICENSE URL"), std::string_view::npos);
  EXPECT_NE(text.find("qova licenses --components"), std::string_view::npos);
  // Each library that can only be taken under a copyleft licence is named in
  // the banner, and the banner does not claim there are none.
  size_t bannerEnd = text.find("MODULE");
  std::string_view banner = text.substr(0, bannerEnd);
  bool any = false;
  for (const Library& row : libraries()) {
    std::string lic(row.license);
    bool permissiveChoice = false;
    for (std::string_view alt : {"BSD", "MIT", "Apache", "CC0"}) {
      if (lic.find(alt) != std::string::npos) permissiveChoice = true;
    }
    if (lic.find("GPL") == std::string::npos || permissiveChoice) continue;
    any = true;
    EXPECT_NE(banner.find(row.module), std::string_view::npos) << row.module;
  }
  EXPECT_TRUE(any);
  EXPECT_EQ(banner.find("None of them carries a copyleft licence"), std::string_view::npos);
}

TEST(ComponentLicenses, ListEveryBundledBuildOfTheManifestWithItsLicence) {
  auto artifacts = components::LoadDefault();
  ASSERT_TRUE(artifacts) << artifacts.error().message();
  std::string_view index = componentLicenses();
  EXPECT_TRUE(index.starts_with("# QOVA Dezuv — Bundled Component Licenses\n"));
  const std::set<std::string> listed = {"nginx", "apache", "php", "postgres", "mariadb", "redis", "mailpit"};
  for (const auto& a : *artifacts) {
    if (!listed.contains(a.Component) || a.Version == "system") continue;
    EXPECT_NE(index.find(a.Version), std::string_view::npos) << a.Component << " " << a.Version;
    EXPECT_NE(index.find(a.License), std::string_view::npos) << a.Component << " " << a.License;
  }
  EXPECT_NE(index.find("`qova licenses --components`"), std::string_view::npos);
}

TEST(Privacy, HasItsTitleAndPlaceholders) {
  std::string_view text = privacy();
  EXPECT_TRUE(text.starts_with("QOVA Dezuv — PRIVACY AND NETWORK-BEHAVIOUR NOTICE\n"));
  for (std::string_view part : {"[DATE]", "[CONTACT]", "qova telemetry preview", "QOVA_SOURCES", "placeholder"}) {
    EXPECT_NE(text.find(part), std::string_view::npos) << part;
  }
}

}  // namespace
}  // namespace qova::legal
