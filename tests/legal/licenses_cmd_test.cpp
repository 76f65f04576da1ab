// `qova licenses` and its aliases print the embedded texts byte for byte.
#include <gtest/gtest.h>

#include "cli/capture.h"
#include "legal/legal.h"

namespace qova::cli {
namespace {

TEST(LicensesCmd, EachFormPrintsItsText) {
  struct Case {
    std::vector<std::string> args;
    std::string_view want;
  };
  // Without a flag the licence agreement is printed, and an extra word changes nothing. With both
  // flags, --third-party wins in either order.
  std::vector<Case> cases = {
      {{"licenses"}, legal::eula()},
      {{"legal"}, legal::eula()},
      {{"license", "extra"}, legal::eula()},
      {{"licenses", "--third-party"}, legal::thirdPartyNotices()},
      {{"legal", "--components"}, legal::componentLicenses()},
      {{"licenses", "--third-party", "--components"}, legal::thirdPartyNotices()},
      {{"licenses", "--components", "--third-party"}, legal::thirdPartyNotices()},
  };
  for (const auto& c : cases) {
    auto got = testing::execute(c.args);
    EXPECT_EQ(got.code, 0) << c.args[0] << " " << got.err;
    EXPECT_EQ(got.err, "");
    // Compared as a bool so that a mismatch prints the first 80 bytes instead of two whole texts;
    // the == still covers the length and each byte.
    EXPECT_TRUE(got.out == c.want) << c.args[0] << ": " << got.out.substr(0, 80);
  }
}

}  // namespace
}  // namespace qova::cli
