// Stand-in installers for the app template tests: zip archives written
// here, a package-shaped WordPress tree, and small PHP scripts in place of
// WordPress's installer, Composer and artisan that do only what the
// provisioning steps look at.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "components/digest.h"
#include "components/manifest.h"
#include "testsupport.h"

namespace qova::agent::testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// A zip archive of the entries in order; a name ending in "/" is a folder.
inline void writeZip(const std::filesystem::path& path, const ZipEntries& entries) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    bool folder = !name.empty() && name.back() == '/';
    archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, folder ? 0755 : 0644);
    archive_entry_set_size(e, folder ? 0 : static_cast<la_int64_t>(content.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    if (!folder) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

inline std::string sha256Of(const std::filesystem::path& path) {
  auto d = components::sha256File(path.string());
  return d ? *d : std::string("<unreadable>");
}

// A WordPress-shaped archive: what the steps touch, under "wordpress/".
inline ZipEntries wordpressTree() {
  return {{"wordpress/", ""},
          {"wordpress/index.php", "<?php echo 'stand-in front page';\n"},
          {"wordpress/wp-config-sample.php", "<?php // sample\n"},
          {"wordpress/wp-cron.php", "<?php file_put_contents(__DIR__ . '/cron-ran', 'yes');\n"},
          {"wordpress/wp-admin/", ""},
          {"wordpress/wp-admin/index.php", "<?php echo 'admin';\n"}};
}

// A package-shaped WordPress tree under `root`: what the steps touch, a
// relative link to a file beside the tree (as Debian's package links its
// libraries), a link that points nowhere, a link into the package's
// configuration folder `etc` and the package's own wp-config.php. Its
// wp-load.php and upgrade.php stand in for WordPress's: the generated
// wp-config.php is loaded (constants only) and wp_install() writes what it
// was given into install.json; with STANDIN_FAIL set it dies as wp_die
// does, with exit status 0.
inline void writeWordPressPackage(const std::filesystem::path& root, const std::filesystem::path& etc) {
  namespace fs = std::filesystem;
  using qova::testing::writeText;
  const fs::path tree = root / "wordpress";
  writeText(tree / "index.php", "<?php echo 'stand-in front page';\n");
  writeText(tree / "wp-settings.php", "<?php // settings\n");
  writeText(tree / "wp-config.php", "<?php require '/etc/wordpress/config.php';\n");
  writeText(tree / "wp-cron.php", "<?php file_put_contents(__DIR__ . '/cron-ran', 'yes');\n");
  writeText(tree / "wp-admin/index.php", "<?php echo 'admin';\n");
  writeText(root / "php/getid3/getid3.php", "<?php // shared library\n");
  fs::create_directories(tree / "wp-includes/ID3");
  fs::create_symlink("../../../php/getid3/getid3.php", tree / "wp-includes/ID3/getid3.php");
  fs::create_symlink("../gone.php", tree / "wp-includes/dangling.php");
  writeText(etc / "htaccess", "# package configuration\n");
  fs::create_symlink(etc / "htaccess", tree / ".htaccess");
  writeText(tree / "wp-load.php", R"php(<?php
$config = file_get_contents(__DIR__ . '/wp-config.php');
$config = str_replace("require_once ABSPATH . 'wp-settings.php';", '', $config);
eval('?>' . $config);
)php");
  writeText(tree / "wp-admin/includes/upgrade.php", R"php(<?php
function is_blog_installed() { return false; }
function wp_slash($v) { return $v; }
function is_wp_error($v) { return false; }
function wp_install($title, $user, $email, $public, $deprecated, $password) {
  global $argv;
  if (getenv('STANDIN_FAIL')) { die("<p>Error establishing a database connection</p>\n"); }
  $mailed = function_exists('wp_new_blog_notification');
  file_put_contents(ABSPATH . 'install.json', json_encode(['title' => $title, 'admin_user' => $user,
    'admin_email' => $email, 'admin_password' => $password, 'db' => DB_NAME, 'argv' => $argv,
    'host' => $_SERVER['HTTP_HOST'], 'https' => $_SERVER['HTTPS']]));
  return ['user_id' => 1];
}
)php");
}

// Composer's stand-in: `create-project --no-interaction laravel/laravel
// NAME` writes a Laravel-shaped project (artisan, .env from .env.example,
// public/index.php) into NAME, which must be empty or missing.
inline constexpr std::string_view kComposerStandIn = R"php(<?php
$name = end($argv);
if (is_dir($name) && count(scandir($name)) > 2) { fwrite(STDERR, "Project directory $name is not empty.\n"); exit(1); }
@mkdir($name . '/public', 0755, true);
file_put_contents("$name/.env.example", "APP_NAME=Laravel\nAPP_KEY=\nAPP_URL=http://localhost\n\nDB_CONNECTION=sqlite\n# DB_HOST=127.0.0.1\n# DB_PORT=3306\n# DB_DATABASE=laravel\n");
copy("$name/.env.example", "$name/.env");
file_put_contents("$name/public/index.php", "<?php echo 'laravel stand-in';\n");
file_put_contents("$name/artisan", <<<'ART'
<?php
$env = __DIR__ . '/.env';
$cmd = $argv[1] ?? '';
if ($cmd === 'key:generate') {
  $text = file_get_contents($env);
  file_put_contents($env, preg_replace('/^APP_KEY=.*$/m', 'APP_KEY=base64:standin', $text));
  echo "Application key set successfully.\n"; exit(0);
}
if ($cmd === 'migrate') {
  if (file_exists(__DIR__ . '/fail-migrate')) { echo "  SQLSTATE: connection refused  \n"; exit(1); }
  file_put_contents(__DIR__ . '/migrated', 'yes'); echo "Migrated.\n"; exit(0);
}
exit(3);
ART);
echo "Created project in $name\n";
)php";

// Manifest entries for the three installers over files in the offline
// sources folder, each carrying the digest of that file (or `digest`).
inline components::Artifact installerEntry(const std::string& component, const std::filesystem::path& file,
                                           const std::string& digest = "") {
  components::Artifact a;
  a.Component = component;
  a.Version = "1.0";
  a.OS = "linux";
  a.Arch = "amd64";
  a.Channels = {"latest"};
  a.URL = "https://downloads.invalid/" + file.filename().string();
  a.Source = file.filename().string();
  a.SHA256 = digest.empty() ? sha256Of(file) : digest;
  return a;
}

}  // namespace qova::agent::testing
