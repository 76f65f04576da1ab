#include <gtest/gtest.h>

#include "config/names.h"

namespace qova::config {
namespace {

TEST(Names, Table) {
  const std::pair<std::string, bool> names[] = {
      {"blog", true}, {"Blog-2.old_x", true}, {"9lives", true}, {"a", true},
      {"", false}, {".", false}, {"..", false}, {".hidden", false}, {"-x", false}, {"_x", false},
      {"a/b", false}, {"a b", false}, {"a\\b", false}, {"é", false}, {"a;b", false}, {"a\n", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(static_cast<bool>(CheckName(name)), ok) << name;
}

TEST(Names, Domains) {
  const std::pair<std::string, bool> domains[] = {
      {"blog.local", true}, {"localhost", true}, {"*.example.com", true}, {"xn--bcher-kva.de", true},
      {"a-b.c", true}, {"", false}, {"*.", false}, {"*", false}, {"a..b", false}, {".a", false}, {"a.", false},
      {"a.*.b", false}, {"a b", false}, {"a;b", false}, {"a_b.c", false}, {"a}.c", false}, {"a:80", false},
      {"bücher.de", false},
  };
  for (const auto& [domain, ok] : domains) EXPECT_EQ(static_cast<bool>(CheckDomain(domain)), ok) << domain;
}

TEST(Names, Roots) {
  const std::pair<std::string, bool> roots[] = {
      {"/srv/www/blog", true}, {"/srv/my site/é", true}, {"/", true},
      {"srv/blog", false}, {"", false}, {"/srv/a;b", false}, {"/srv/a\"b", false}, {"/srv/a'b", false},
      {"/srv/a`b", false}, {"/srv/{a}", false}, {"/srv/$HOME", false}, {"/srv/a\nb", false}, {"/srv/a\tb", false},
      {"/srv/a\x7f", false},
  };
  for (const auto& [root, ok] : roots) EXPECT_EQ(static_cast<bool>(CheckRoot(root)), ok) << root;
}

}  // namespace
}  // namespace qova::config
