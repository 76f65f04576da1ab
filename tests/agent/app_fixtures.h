// Stand-in installers for the app template tests: zip archives written
// here, a WordPress-shaped tree, and small PHP scripts in place of WP-CLI,
// Composer and artisan that do only what the provisioning steps look at.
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

// WP-CLI's stand-in: `core install` with --prompt=admin_password reads the
// password from standard input, checks the generated wp-config.php loads
// (constants only) and writes what it was given into install.json in --path.
inline constexpr std::string_view kWPCLIStandIn = R"php(<?php
$args = array_slice($argv, 1);
if (($args[0] ?? '') !== 'core' || ($args[1] ?? '') !== 'install') { fwrite(STDERR, "unsupported\n"); exit(2); }
$opts = [];
foreach (array_slice($args, 2) as $a) {
  if (preg_match('/^--([^=]+)=(.*)$/s', $a, $m)) { $opts[$m[1]] = $m[2]; } else { $opts[ltrim($a, '-')] = true; }
}
if (($opts['prompt'] ?? '') === 'admin_password') { $opts['admin_password'] = rtrim(fgets(STDIN), "\n"); }
$config = file_get_contents($opts['path'] . '/wp-config.php');
$config = str_replace("require_once ABSPATH . 'wp-settings.php';", '', $config);
eval('?>' . $config);
$opts['db'] = DB_NAME;
$opts['argv'] = $args;
if (getenv('STANDIN_FAIL')) { fwrite(STDERR, "Error: database refused\n"); exit(1); }
file_put_contents($opts['path'] . '/install.json', json_encode($opts));
echo "Success: WordPress installed successfully.\n";
)php";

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
