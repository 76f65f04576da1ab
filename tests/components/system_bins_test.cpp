/*
 * Checks how the executable of a system artifact is found: versionLess orders paths by reading
 * digit runs as numbers, and resolveSystem uses such an order to choose among the files that match
 * a pattern. The files are really created in a temporary folder, since matching looks at the disk.
 */
#include "components/system.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testsupport.h"

namespace qova::components {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;
using qova::testing::writeText;

TEST(VersionOrder, NumericRunsCompareAsNumbers) {
  std::vector<std::string> v = {"/p/15/bin", "/p/9.6/bin", "/p/10/bin", "/p/9.10/bin", "/p/9.6a/bin", "/p/016/bin"};
  // Plain text order would put 10 before 9.6 and 016 before both; by number, 016 is 16 and comes
  // last.
  std::sort(v.begin(), v.end(), versionLess);
  EXPECT_EQ(v, (std::vector<std::string>{"/p/9.6/bin", "/p/9.6a/bin", "/p/9.10/bin", "/p/10/bin", "/p/15/bin",
                                         "/p/016/bin"}));
  EXPECT_TRUE(versionLess("php-fpm8.2", "php-fpm8.10"));
  EXPECT_FALSE(versionLess("a", "a"));
}

TEST(ResolveSystem, PatternsInOrderHighestVersionOfFirstMatch) {
  TempDir dir;
  std::string root = dir.path().string();
  for (std::string v : {"9.6", "15", "10"}) writeText(dir / "pg" / v / "bin" / "postgres", "");
  fs::create_directories(dir / "pg" / "99" / "bin" / "postgres");  // a folder: never taken
  writeText(dir / "second" / "postgres", "");

  Artifact a;
  a.SystemBins = {root + "/missing/*", root + "/pg/*/bin/postgres", root + "/second/postgres"};
  auto got = resolveSystem(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, root + "/pg/15/bin/postgres");

  // Earlier patterns win even over higher versions further down.
  a.SystemBins = {root + "/second/post*", root + "/pg/*/bin/postgres"};
  EXPECT_EQ(resolveSystem(a).value_or(""), root + "/second/postgres");

  // The bracket is never closed, so the first pattern matches nothing, and the second matches only
  // a folder.
  a.SystemBins = {root + "/pg/[/bin", root + "/pg/99/bin/postgres"};
  EXPECT_FALSE(resolveSystem(a));
}

}  // namespace
}  // namespace qova::components
