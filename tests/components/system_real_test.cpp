// With Debian's packages installed, the built-in manifest's entries for this
// platform find Debian's executables.
#include <gtest/gtest.h>

#include "components/manager.h"
#include "components/system.h"
#include "platform/platform.h"
#include "testsupport.h"

namespace qova::components {
namespace {

TEST(SystemComponents, BuiltinManifestFindsDebiansPrograms) {
  QOVA_REQUIRE_PROGRAMS("/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/lib/postgresql/15/bin/postgres",
                        "/usr/sbin/apache2", "/usr/sbin/mariadbd", "/usr/bin/redis-server");
  qova::testing::TempDir dir;
  auto m = Manager::New((dir / "bin").string(), "", Logger::discard());
  ASSERT_TRUE(m) << m.error().message();
  struct Case {
    const char* component;
    const char* want;
  };
  const Case cases[] = {
      {"nginx", "/usr/sbin/nginx"},
      {"php", "/usr/sbin/php-fpm8.2"},
      {"postgres", "/usr/lib/postgresql/15/bin/postgres"},
      {"apache", "/usr/sbin/apache2"},
      {"mariadb", "/usr/sbin/mariadbd"},
      {"redis", "/usr/bin/redis-server"},
  };
  for (const auto& c : cases) {
    auto a = (*m)->Resolve(c.component, "");
    ASSERT_TRUE(a) << c.component;
    EXPECT_TRUE(a->IsSystem()) << c.component;
    EXPECT_TRUE((*m)->IsInstalled(*a)) << c.component;
    EXPECT_EQ((*m)->ExePath(*a), c.want) << c.component;
    EXPECT_TRUE((*m)->Install(Context::background(), nullptr, *a)) << c.component;
  }
  EXPECT_EQ((*m)->Resolve("apache", "")->SystemConfDir, "/usr/lib/apache2/modules");
  EXPECT_FALSE((*m)->Resolve("nginx", "1.31.1"));  // a Windows build
  // The mail catcher is this very program, found without any package.
  auto mail = (*m)->Resolve("mailpit", "");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(isSelfProvided(*mail));
  EXPECT_EQ((*m)->ExePath(*mail), platform::executablePath().value_or("?"));
  EXPECT_TRUE((*m)->IsInstalled(*mail));
}

// The version beside "system": the package's upstream version, the same
// that the program reports of itself; a file no package holds has none.
TEST(SystemComponents, PackageVersionsOfDebiansPrograms) {
  QOVA_REQUIRE_PROGRAMS("/usr/sbin/nginx", "/usr/sbin/php-fpm8.2");
  auto nginx = systemPackageVersion("/usr/sbin/nginx");
  ASSERT_TRUE(nginx);
  // "nginx version: nginx/1.22.1"
  EXPECT_NE(qova::testing::shell("/usr/sbin/nginx -v 2>&1").find("nginx/" + *nginx + "\n"), std::string::npos)
      << *nginx;
  auto php = systemPackageVersion("/usr/sbin/php-fpm8.2");
  ASSERT_TRUE(php);
  EXPECT_TRUE(php->starts_with("8.2.")) << *php;
  EXPECT_NE(qova::testing::shell("/usr/sbin/php-fpm8.2 -v").find("PHP " + *php + " "), std::string::npos) << *php;
  qova::testing::TempDir dir;
  qova::testing::writeText(dir / "loose", "x");
  EXPECT_FALSE(systemPackageVersion((dir / "loose").string()));
  EXPECT_FALSE(systemPackageVersion((dir / "missing").string()));
}

}  // namespace
}  // namespace qova::components
