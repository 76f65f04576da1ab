/*
 * Checks the rules for site names, domains and root folders with tables that pair an input with
 * the expected verdict. Names, domains and roots are first judged by their text alone. Two further
 * checks need context: a site's host is compared with a set of reserved hosts, and a root is
 * compared with the folders of one installation. Where the wording of a refusal matters, the
 * message is checked too, because it tells the operator what to use instead.
 */
#include <gtest/gtest.h>

#include "config/names.h"

namespace qova::config {
namespace {

// A name starts with an ASCII letter or digit; dots, dashes and underscores may only follow.
// Slashes, spaces, a trailing newline and non-ASCII letters are refused.
TEST(Names, Table) {
  const std::pair<std::string, bool> names[] = {
      {"blog", true},  {"Blog-2.old_x", true}, {"9lives", true}, {"a", true},    {"", false},    {".", false},
      {"..", false},   {".hidden", false},     {"-x", false},    {"_x", false},  {"a/b", false}, {"a b", false},
      {"a\\b", false}, {"é", false},           {"a;b", false},   {"a\n", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(static_cast<bool>(checkName(name)), ok) << name;
}

TEST(Names, Domains) {
  // A wildcard is accepted only as the whole first label with a name after it, so *.example.com
  // passes while a.*.b and a bare * fail. International names must be given in their xn-- form.
  // For the total length, 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 passes, and one more character
  // fails.
  const std::pair<std::string, bool> domains[] = {
      {"blog.local", true},
      {"localhost", true},
      {"*.example.com", true},
      {"xn--bcher-kva.de", true},
      {"a-b.c", true},
      {"", false},
      {"*.", false},
      {"*", false},
      {"a..b", false},
      {".a", false},
      {"a.", false},
      {"a.*.b", false},
      {"a b", false},
      {"a;b", false},
      {"a_b.c", false},
      {"a}.c", false},
      {"a:80", false},
      {"bücher.de", false},
      // Length caps: 63 per label, 253 in all.
      {std::string(63, 'a') + ".test", true},
      {std::string(64, 'a') + ".test", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       false},
  };
  for (const auto& [domain, ok] : domains) EXPECT_EQ(static_cast<bool>(checkDomain(domain)), ok) << domain;
}

// A refused domain's message names one that passes: from the site's name
// when it is a plain label, else from the domain's first label, else
// "site"; never one that is itself refused.
TEST(Names, ARefusedSiteHostSuggestsANameThatPasses) {
  ReservedHosts reserved;
  // Added with capitals and a final dot, yet the case panel.example must still be refused: hosts
  // are compared without regard to case or a trailing dot.
  reserved.add("Panel.Example.", "it is the panel's own host");
  reserved.add("vm", "it names this machine");
  reserved.add("shop.test", "the hosts file maps it to a loopback address");
  // Reservation covers the exact host only: vm is refused, vm.example passes. For shop.test the
  // site name shop would give shop.test again, which is reserved, so the suggestion drops to
  // site.test. For VM. the site name 9 is passed over and the lowercased first label gives
  // vm.test.
  struct Case {
    const char* domain;
    const char* site;
    const char* suggested;  // nullptr: the domain passes
  } cases[] = {
      {"127.0.0.1", "demo", "demo.test"},
      {"localhost", "Demo", "demo.test"},
      {"localhost", "my_site", "site.test"},
      {"vm", "", "vm.test"},
      {"VM.", "9", "vm.test"},
      {"shop.test", "shop", "site.test"},
      {"panel.example", "", "panel.test"},
      {"*.example", "x", "x.test"},
      {"0x7f.1", "", "site.test"},
      {"demo.localhost", "demo", nullptr},
      {"*.localhost", "demo", nullptr},
      {"vm.example", "", nullptr},
      {"example", "", nullptr},
  };
  for (const auto& c : cases) {
    auto st = checkSiteHost(c.domain, reserved, c.site);
    if (c.suggested == nullptr) {
      EXPECT_TRUE(st) << c.domain << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.domain;
    EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
    EXPECT_TRUE(st.error().message().starts_with("domain \"" + std::string(c.domain) + "\" is refused for a site: "))
        << st.error().message();
    EXPECT_TRUE(st.error().message().ends_with(", such as \"" + std::string(c.suggested) + "\""))
        << st.error().message();
    // Feeds the suggestion back through the same check with the same reserved hosts, so the advice
    // can be followed as given.
    EXPECT_TRUE(checkSiteHost(c.suggested, reserved)) << c.suggested;
  }
}

TEST(Names, Roots) {
  // System folders are matched by whole path components, so /etcetera/x passes although it begins
  // with /etc. Dot-dot parts are resolved first: /srv/.. is the root folder and /srv/../etc is
  // /etc. Spaces and non-ASCII letters are fine, while quotes, braces, $, ; and control characters
  // are not.
  const std::pair<std::string, bool> roots[] = {
      {"/srv/www/blog", true},
      {"/srv/my site/é", true},
      {"/etcetera/x", true},
      {"/var/www/a", true},
      {"/home/u/site", true},
      // The system's own folders, however the path is spelled.
      {"/", false},
      {"//", false},
      {"/srv/..", false},
      {"/etc", false},
      {"/etc/nginx", false},
      {"/usr/share/doc", false},
      {"/bin", false},
      {"/sbin", false},
      {"/lib", false},
      {"/lib64/x", false},
      {"/boot", false},
      {"/dev/shm", false},
      {"/proc/self", false},
      {"/sys", false},
      {"/run/x", false},
      {"/srv/../etc", false},
      {"srv/blog", false},
      {"", false},
      {"/srv/a;b", false},
      {"/srv/a\"b", false},
      {"/srv/a'b", false},
      {"/srv/a`b", false},
      {"/srv/{a}", false},
      {"/srv/$HOME", false},
      {"/srv/a\nb", false},
      {"/srv/a\tb", false},
      {"/srv/a\x7f", false},
  };
  for (const auto& [root, ok] : roots) EXPECT_EQ(static_cast<bool>(checkRoot(root)), ok) << root;
}

TEST(Names, RootPlacement) {
  // Both layouts keep www inside the data folder, so the check must allow that one subfolder while
  // refusing the data folder itself and its other contents.
  const InstallFolders system{"/etc/qova", "/var/lib/qova", "/var/log/qova", "/var/lib/qova/www"};
  const InstallFolders home{"/h/config", "/h/data", "/h/logs", "/h/data/www"};
  struct Case {
    const InstallFolders* folders;
    std::string root;
    bool ok;
  };
  // Paths are resolved before they are compared: /var/lib/qova/www/../qova.db starts inside www
  // but ends in the data folder. The www exception belongs to the given installation, so
  // /var/lib/qova/www/a passes for system and fails for home.
  const Case cases[] = {
      {&system, "/var/lib/qova/www/blog", true},
      {&system, "/srv/blog", true},
      {&system, "/var/lib/qova/www/../qova.db", false},
      {&system, "/var/lib/qova", false},
      {&system, "/var/lib/qova/certs", false},
      {&system, "/var/lib/mysql", false},
      {&system, "/var/lib", false},
      {&system, "/var/log/qova/x", false},
      {&home, "/h/data/www/a", true},
      {&home, "/h/site", true},
      {&home, "/h/config", false},
      {&home, "/h/data/runtime", false},
      {&home, "/h/logs/a", false},
      {&home, "/h/data", false},
      {&home, "/var/lib/qova/www/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(checkRootPlacement(c.root, *c.folders)), c.ok) << c.root;
  auto err = checkRootPlacement("/h/data/certs", home);
  ASSERT_FALSE(err);
  EXPECT_EQ(
      err.error().message(),
      "root \"/h/data/certs\" lies in the installation's data folder \"/h/data\" (use its www folder or a folder of "
      "its own)");
}

}  // namespace
}  // namespace qova::config
