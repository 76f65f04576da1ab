#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace qova::buildinfo {
namespace {

TEST(BuildInfo, GetCarriesTargetAndToolchain) {
  Info info = Get();
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.arch, "amd64");
  EXPECT_FALSE(info.toolchain.empty());
  EXPECT_EQ(info.version, std::string(Version));
  EXPECT_FALSE(info.version.empty());
  EXPECT_FALSE(info.commit.empty());
  EXPECT_FALSE(info.date.empty());
}

TEST(BuildInfo, JsonKeysInFieldOrder) {
  nlohmann::ordered_json j = Get();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "date", "toolchain", "os", "arch"}));
}

TEST(BuildInfo, DefaultAddressesPointAtTheDownloadService) {
  // A plain build names the manifest and release metadata on the download
  // service and carries no key (so no remote manifest is ever adopted).
  EXPECT_TRUE(std::string_view(ManifestURL).ends_with("/manifest.json"));
  EXPECT_TRUE(std::string_view(ReleaseURL).ends_with("/releases/latest.json"));
}

}  // namespace
}  // namespace qova::buildinfo
