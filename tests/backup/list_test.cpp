/*
 * Checks how a Manager lists and prunes the archives of a folder, how archive names are built, and
 * how an archive's Info turns into JSON and back. For the order tests, one helper writes files
 * with rising modification times and another reduces a listing to its names. Comparing those names
 * with a fixed sequence checks selection and sorting together. The folders are temporary and
 * belong to one test or one case, so nothing carries over between them.
 */
#include <sys/stat.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/backup.h"
#include "testsupport.h"

namespace qova::backup {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;
using qova::testing::writeText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Files with modification times one minute apart, the first the oldest.
void archivesAged(const fs::path& dir, const std::vector<std::string>& oldestFirst) {
  auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& name : oldestFirst) {
    writeText(dir / name, name);
    // The time is set after the write, because writing the content would set it to now again.
    fs::last_write_time(dir / name, t);
    t += std::chrono::minutes(1);
  }
}

std::vector<std::string> listedNames(const Manager& m) {
  auto l = m.List();
  EXPECT_TRUE(l) << l.error().message();
  std::vector<std::string> out;
  for (const auto& i : *l) out.push_back(i.Name);
  return out;
}

TEST(BackupList, AMissingFolderIsAnEmptyList) {
  TempDir tmp;
  auto l = Manager{(tmp / "none").string()}.List();
  ASSERT_TRUE(l);
  EXPECT_THAT(*l, IsEmpty());
}

TEST(BackupList, OnlyArchivesNewestFirstWhateverTheirPrefix) {
  TempDir tmp;
  // The expected order follows the times, not the names: .tar.gz was written between qova-1 and
  // qova-2 and is listed between them. The suffix must match in lower case and at the very end,
  // which drops Y.TAR.GZ and the .part file.
  archivesAged(tmp.path(), {"old.tar.gz", "qova-1.tar.gz", "notes.txt", "x.sql", ".tar.gz", "qova-2.tar.gz",
                            "qova-3.tar.gz.part", "Y.TAR.GZ"});
  // This folder is newer than the files and has the right suffix, so it would come first if
  // folders counted.
  fs::create_directory(tmp / "dir.tar.gz");
  EXPECT_THAT(listedNames(Manager{tmp.path().string()}),
              ElementsAre("qova-2.tar.gz", ".tar.gz", "qova-1.tar.gz", "old.tar.gz"));
}

TEST(BackupList, SizeAndTimeAreTheFiles) {
  TempDir tmp;
  writeText(tmp / "a.tar.gz", std::string(1572864, 'x'));
  auto l = Manager{tmp.path().string()}.List();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Size, 1572864);
  auto age = std::chrono::system_clock::now() - (*l)[0].ModTime;
  EXPECT_LT(age, std::chrono::minutes(1));
}

TEST(BackupPrune, KeepsTheNewestOfThePrefixOnly) {
  struct Case {
    int64_t keep;
    std::vector<std::string> left;
  };
  // A keep of 0 or below removes nothing, and 9 is more than the five qova- archives, so all stay
  // too. With 3, qova-5, qova-4 and qova-3 stay while both other- archives survive without using
  // up the count.
  const std::vector<Case> cases = {
      {0,
       {"qova-5.tar.gz", "other-2.tar.gz", "qova-4.tar.gz", "qova-3.tar.gz", "qova-2.tar.gz", "other-1.tar.gz",
        "qova-1.tar.gz"}},
      {-1,
       {"qova-5.tar.gz", "other-2.tar.gz", "qova-4.tar.gz", "qova-3.tar.gz", "qova-2.tar.gz", "other-1.tar.gz",
        "qova-1.tar.gz"}},
      {3, {"qova-5.tar.gz", "other-2.tar.gz", "qova-4.tar.gz", "qova-3.tar.gz", "other-1.tar.gz"}},
      {1, {"qova-5.tar.gz", "other-2.tar.gz", "other-1.tar.gz"}},
      {9,
       {"qova-5.tar.gz", "other-2.tar.gz", "qova-4.tar.gz", "qova-3.tar.gz", "qova-2.tar.gz", "other-1.tar.gz",
        "qova-1.tar.gz"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    archivesAged(tmp.path(), {"qova-1.tar.gz", "other-1.tar.gz", "qova-2.tar.gz", "qova-3.tar.gz", "qova-4.tar.gz",
                              "other-2.tar.gz", "qova-5.tar.gz"});
    Manager m{tmp.path().string()};
    ASSERT_TRUE(m.Prune("qova-", c.keep)) << c.keep;
    EXPECT_EQ(listedNames(m), c.left) << "keep " << c.keep;
  }
}

TEST(BackupPrune, OnAMissingFolderIsNothingToDo) {
  TempDir tmp;
  EXPECT_TRUE(Manager{(tmp / "none").string()}.Prune("qova-", 2));
}

TEST(BackupName, IsThePrefixAndTheUtcSecond) {
  auto name = Name("qova");
  // 27 is "qova" (4), a dash (1), the stamp (8 digits, a dash, 6 digits: 15) and ".tar.gz" (7).
  // The stamp therefore starts at offset 5.
  EXPECT_EQ(name.size(), 27u);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(qova-\d{8}-\d{6}\.tar\.gz)"))) << name;
  EXPECT_EQ(name.substr(5, 15), Stamp());
}

TEST(BackupInfoJson, ModifiedIsLocalRfc3339WithTheFraction) {
  // 1709622551 is 07:09:11 UTC on 5 March 2024, the second in the file name. Zurich is one hour
  // ahead in winter, hence 08:09:11 with +01:00 below, and 250 ms is written as .25 without a
  // trailing zero.
  Info i{"qova-20240305-070911.tar.gz", 42,
         SystemTime(std::chrono::seconds(1709622551)) + std::chrono::milliseconds(250)};
  setenv("TZ", "Europe/Zurich", 1);
  tzset();
  nlohmann::ordered_json j = i;
  EXPECT_EQ(j.dump(), R"({"name":"qova-20240305-070911.tar.gz","size":42,"modified":"2024-03-05T08:09:11.25+01:00"})");
  Info back = j.get<Info>();
  EXPECT_EQ(back.ModTime, i.ModTime);
  // TZ belongs to the whole process, so it must not stay set for the tests that run afterwards.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qova::backup
