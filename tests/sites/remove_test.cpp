/*
 * Removes a site from the middle of three, checks that its neighbours keep their order, and that
 * removing it again reports NotFound.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "sites/sites.h"

namespace qova::sites {
namespace {

TEST(Remove, KeepsTheOthersInOrder) {
  config::Config cfg = config::Default();
  for (const char* name : {"a", "b", "c"}) {
    AddOptions opts;
    opts.Name = name;
    ASSERT_TRUE(Add(cfg, "/srv/www", opts));
  }
  ASSERT_TRUE(Remove(cfg, "b"));
  ASSERT_EQ(cfg.Sites.size(), 2u);
  EXPECT_EQ(cfg.Sites[0].Name, "a");
  EXPECT_EQ(cfg.Sites[1].Name, "c");
  auto st = Remove(cfg, "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "site \"b\" not found");
  EXPECT_EQ(st.error().kind(), ErrorKind::NotFound);
  // Get returns a pointer into cfg.Sites, here to the entry's new place, and matches names
  // case-sensitively.
  EXPECT_EQ(Get(cfg, "c"), &cfg.Sites[1]);
  EXPECT_EQ(Get(cfg, "C"), nullptr);
}

}  // namespace
}  // namespace qova::sites
