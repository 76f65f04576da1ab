// The built-in component catalogue: trusted as part of the executable. The
// digests stay empty until the download service publishes its archives; an
// entry without a digest is never installed, whether downloaded or found in
// the offline sources folder. On Linux the mail catcher is the program's
// own (the "@self" executable), as no packaged catcher exists.
#include "components/manifest.h"

#include "base/text.h"

#ifndef QOVA_DOWNLOAD_URL
#define QOVA_DOWNLOAD_URL "https://get.qova.dev"
#endif

namespace qova::components {
namespace {

// "@DOWNLOAD@" stands for the build's download service address.
constexpr std::string_view kDocument = R"qova({
  "_comment": "Maintainers: list the newest version first for each component and platform. Channels are symbolic selectors (\"latest\", \"lts\"). \"source\" is the archive's file name in the offline sources folder. \"sha256\" is enforced when set. \"license\" is an SPDX identifier; \"source_url\" is where the source of a GPL component is published. PHP's \"lts\" channel marks the previous stable branch.",
  "artifacts": [
    {"component": "nginx", "version": "1.31.1", "os": "windows", "arch": "amd64", "channels": ["latest"], "url": "@DOWNLOAD@/binaries/nginx-1.31.1.zip", "source": "nginx-1.31.1.zip", "sha256": "", "archive": "zip", "strip_prefix": "nginx-1.31.1/", "exe": "nginx.exe", "license": "BSD-2-Clause"},
    {"component": "apache", "version": "2.4.67", "os": "windows", "arch": "amd64", "channels": ["latest"], "url": "@DOWNLOAD@/binaries/httpd-2.4.67-260504-Win64-VS18.zip", "source": "httpd-2.4.67-260504-Win64-VS18.zip", "sha256": "", "archive": "zip", "strip_prefix": "Apache24/", "exe": "bin/httpd.exe", "license": "Apache-2.0"},
    {"component": "php", "version": "8.5.7", "os": "windows", "arch": "amd64", "channels": ["latest"], "url": "@DOWNLOAD@/binaries/php-8.5.7-Win32-vs17-x64.zip", "source": "php-8.5.7-Win32-vs17-x64.zip", "sha256": "", "archive": "zip", "strip_prefix": "", "exe": "php-cgi.exe", "license": "PHP-3.01"},
    {"component": "php", "version": "8.4.22", "os": "windows", "arch": "amd64", "channels": ["lts"], "url": "@DOWNLOAD@/binaries/php-8.4.22-Win32-vs17-x64.zip", "source": "php-8.4.22-Win32-vs17-x64.zip", "sha256": "", "archive": "zip", "strip_prefix": "", "exe": "php-cgi.exe", "license": "PHP-3.01"},
    {"component": "postgres", "version": "18.4", "os": "windows", "arch": "amd64", "channels": ["latest"], "url": "@DOWNLOAD@/binaries/postgresql-18.4-1-windows-x64-binaries.zip", "source": "postgresql-18.4-1-windows-x64-binaries.zip", "sha256": "", "archive": "zip", "strip_prefix": "pgsql/", "exe": "bin/postgres.exe", "license": "PostgreSQL"},
    {"component": "nginx", "version": "system", "os": "linux", "arch": "amd64", "channels": ["latest"], "license": "BSD-2-Clause", "delivery": "system", "system_bins": ["/usr/sbin/nginx", "/usr/bin/nginx"], "system_conf_dir": "/etc/nginx"},
    {"component": "php", "version": "system", "os": "linux", "arch": "amd64", "channels": ["latest"], "license": "PHP-3.01", "delivery": "system", "system_bins": ["/usr/sbin/php-fpm8.4", "/usr/sbin/php-fpm8.3", "/usr/sbin/php-fpm8.2", "/usr/sbin/php-fpm"]},
    {"component": "postgres", "version": "system", "os": "linux", "arch": "amd64", "channels": ["latest"], "license": "PostgreSQL", "delivery": "system", "system_bins": ["/usr/lib/postgresql/*/bin/postgres"]},
    {"component": "apache", "version": "system", "os": "linux", "arch": "amd64", "channels": ["latest"], "license": "Apache-2.0", "delivery": "system", "system_bins": ["/usr/sbin/apache2", "/usr/sbin/httpd"], "system_conf_dir": "/usr/lib/apache2/modules"},
    {"component": "python", "version": "system", "os": "linux", "arch": "amd64", "channels": ["latest"], "license": "Python-2.0", "delivery": "system", "system_bins": ["/usr/bin/python3.13", "/usr/bin/python3.12", "/usr/bin/python3", "/usr/bin/python"]},
    {"component": "python", "version": "system", "os": "darwin", "arch": "arm64", "channels": ["latest"], "license": "Python-2.0", "delivery": "system", "system_bins": ["/opt/homebrew/bin/python3", "/usr/bin/python3"]},
    {"component": "node", "version": "system", "os": "linux", "arch": "amd64", "channels": ["latest"], "license": "MIT", "delivery": "system", "system_bins": ["/usr/bin/node", "/usr/local/bin/node"]},
    {"component": "node", "version": "system", "os": "darwin", "arch": "arm64", "channels": ["latest"], "license": "MIT", "delivery": "system", "system_bins": ["/opt/homebrew/bin/node", "/usr/local/bin/node"]},
    {"component": "ruby", "version": "system", "os": "linux", "arch": "amd64", "channels": ["latest"], "license": "Ruby", "delivery": "system", "system_bins": ["/usr/bin/ruby", "/usr/local/bin/ruby"]},
    {"component": "ruby", "version": "system", "os": "darwin", "arch": "arm64", "channels": ["latest"], "license": "Ruby", "delivery": "system", "system_bins": ["/opt/homebrew/bin/ruby", "/usr/bin/ruby"]},
    {"component": "mariadb", "version": "11.8.8", "os": "windows", "arch": "amd64", "channels": ["latest", "lts"], "url": "@DOWNLOAD@/binaries/mariadb-11.8.8-winx64.zip", "source": "mariadb-11.8.8-winx64.zip", "sha256": "", "archive": "zip", "strip_prefix": "mariadb-11.8.8-winx64/", "exe": "bin/mariadbd.exe", "license": "GPL-2.0-only", "source_url": "@DOWNLOAD@/source/mariadb-11.8.8-src.tar.gz"},
    {"component": "mariadb", "version": "system", "os": "linux", "arch": "amd64", "channels": ["latest"], "license": "GPL-2.0-only", "delivery": "system", "system_bins": ["/usr/sbin/mariadbd", "/usr/sbin/mysqld"]},
    {"component": "mariadb", "version": "system", "os": "darwin", "arch": "arm64", "channels": ["latest"], "license": "GPL-2.0-only", "delivery": "system", "system_bins": ["/opt/homebrew/bin/mariadbd", "/usr/local/bin/mariadbd"]},
    {"component": "redis", "version": "5.0.14", "os": "windows", "arch": "amd64", "channels": ["latest"], "url": "@DOWNLOAD@/binaries/Redis-x64-5.0.14.1.zip", "source": "Redis-x64-5.0.14.1.zip", "sha256": "", "archive": "zip", "exe": "redis-server.exe", "license": "BSD-3-Clause"},
    {"component": "redis", "version": "system", "os": "linux", "arch": "amd64", "channels": ["latest"], "license": "BSD-3-Clause", "delivery": "system", "system_bins": ["/usr/bin/redis-server", "/usr/local/bin/redis-server"]},
    {"component": "redis", "version": "system", "os": "darwin", "arch": "arm64", "channels": ["latest"], "license": "BSD-3-Clause", "delivery": "system", "system_bins": ["/opt/homebrew/bin/redis-server", "/usr/local/bin/redis-server"]},
    {"component": "mailpit", "version": "1.30.1", "os": "windows", "arch": "amd64", "channels": ["latest"], "url": "@DOWNLOAD@/binaries/mailpit-windows-amd64.zip", "source": "mailpit-windows-amd64.zip", "sha256": "", "archive": "zip", "exe": "mailpit.exe", "license": "MIT"},
    {"component": "mailpit", "version": "system", "os": "linux", "arch": "amd64", "channels": ["latest"], "license": "MIT", "delivery": "system", "system_bins": ["@self"]},
    {"component": "mailpit", "version": "1.30.1", "os": "darwin", "arch": "arm64", "channels": ["latest"], "url": "https://github.com/axllent/mailpit/releases/download/v1.30.1/mailpit-darwin-arm64.tar.gz", "source": "mailpit-darwin-arm64.tar.gz", "sha256": "", "archive": "tgz", "exe": "mailpit", "license": "MIT"}
  ]
})qova";

}  // namespace

std::string defaultManifestDocument() { return replaceAll(std::string(kDocument), "@DOWNLOAD@", QOVA_DOWNLOAD_URL); }

Result<std::vector<Artifact>> LoadDefault() {
  auto m = parseManifest(defaultManifestDocument());
  if (!m) return wrap(m.error(), "parse embedded manifest");
  return std::move(m->Artifacts);
}

}  // namespace qova::components
