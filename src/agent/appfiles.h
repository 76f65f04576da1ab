// The file steps of the app templates: the database identifier of a site,
// the verified download cache, unpacking the WordPress archive, WordPress's
// wp-config.php and a Laravel project's .env. They run as the daemon (root
// on a server), on names and archives that come from outside, so every path
// they write is checked to stay below its folder and every value that lands
// in PHP code or in .env is escaped or refused.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/beneath.h"

namespace qova::agent {

// The database name, user and owner of an app: the site name lower-cased,
// every character that is not a digit, a lowercase ASCII letter or "_"
// replaced by one "_" (one per character, whatever its length in bytes),
// with "app_" in front when the result is empty or begins with a digit.
std::string sqlIdent(std::string_view name);

// The text as the content of a PHP single-quoted string: "\" and "'" are
// escaped, so a value can never end the string early.
std::string phpQuoted(std::string_view text);

// Unpacks a zip archive into the open folder `dest`. Each entry's name
// loses `prefix` when it begins with it; an entry with nothing left is
// skipped. Folders are made 0755, files written 0644, beneath `dest` with
// no link followed. An entry whose name is absolute or climbs above `dest`
// fails with "unsafe zip path %q" (the entry's full name) before anything
// of it is written; the first failure stops the extraction, what was
// written stays.
Status unzipStrip(const std::string& archive, const platform::fs::RootFolder& dest, std::string_view prefix);

// Copies an installed package's tree into the open folder `dest` as plain
// folders and files (0755, 0644), beneath it with no link followed.
// Every link is replaced by what it points to, since a package's links are
// often relative and would point nowhere once copied; a link that points
// nowhere is left out, and so are the top-level names in `skipNames` and
// links that point into the folder `skipLinksInto` (the package's own
// configuration in /etc). Errors: the source cannot be read ("read <path>:
// <why>"), the writes' errors.
Status copyPackageTree(const std::string& source, const platform::fs::RootFolder& dest,
                       const std::vector<std::string>& skipNames, const std::string& skipLinksInto);

// The eight keys and salts of wp-config.php, in file order.
inline constexpr std::array<std::string_view, 8> kWPKeyNames = {"AUTH_KEY",       "SECURE_AUTH_KEY", "LOGGED_IN_KEY",
                                                                "NONCE_KEY",      "AUTH_SALT",       "SECURE_AUTH_SALT",
                                                                "LOGGED_IN_SALT", "NONCE_SALT"};

struct WPConfig {
  std::string database{}, user{}, password{};
  int64_t port = 0;                   // MariaDB's port on 127.0.0.1
  std::string url{};                  // WP_HOME and WP_SITEURL
  std::array<std::string, 8> keys{};  // in kWPKeyNames order
};

// The 23 lines of wp-config.php, each ended by a line feed; every value is
// escaped for a PHP single-quoted string.
std::string wpConfigText(const WPConfig& c);

// Draws the eight keys (each two generated passwords, 48 hexadecimal
// characters) and writes wp-config.php into the open folder `root` as a new
// file that replaces any entry of that name (a link there included, never
// followed). The file holds the database password: mode 0640 with `owner`
// (the web server's group, which reads it), so only its owner and that
// group can read it. Errors: the random source's or the write's.
Status writeWPConfig(const platform::fs::RootFolder& root, const std::string& database, const std::string& user,
                     const std::string& password, int64_t port, const std::string& url, platform::fs::Owner owner = {});

// The keys a Laravel project's .env gets, in the order they are appended.
using EnvValues = std::vector<std::pair<std::string, std::string>>;

// The .env text with the keys set: CRLF becomes LF; every line that begins
// with "KEY=" or "# KEY=" of a given key becomes "KEY=value"; keys no line
// matched are appended after the last line. Values are written unquoted.
// Error (Invalid): a value holding a line break or another control
// character ("invalid value for KEY in .env: control characters are not
// allowed"), since it would add lines of its own.
Result<std::string> patchEnvText(std::string_view text, const EnvValues& values);

// Reads .env in the open project folder ("read .env: <cause>"; a link
// there is refused, not followed), patches it with DB_HOST, APP_URL,
// DB_CONNECTION, DB_PORT, DB_DATABASE, DB_USERNAME and DB_PASSWORD, and
// writes it back as a new file of the writer's own with mode 0640 (it
// holds the database password). The caller runs it with the file identity
// of the project's account, so the file stays that account's. Errors: the
// read's, patchEnvText's, the write's.
Status patchLaravelEnv(const platform::fs::RootFolder& project, const std::string& url, const std::string& driver,
                       int64_t port, const std::string& database, const std::string& user, const std::string& password);

// Where an installer comes from: its address, the file of the same content
// in the offline sources folder (may be empty or missing), and the SHA-256
// that the signed component manifest gives for it.
struct DownloadSource {
  std::string url{};
  std::string localFile{};
  std::string sha256{};
};

// The largest installer accepted, and how long one fetch may take.
inline constexpr int64_t kDownloadCap = 256LL * 1024 * 1024;
inline constexpr std::chrono::minutes kDownloadLimit{10};

// Puts a verified copy of the installer at `dest`. An existing `dest` is
// reused unchanged. Otherwise the offline copy when it exists, else an
// https GET of the address (at most kDownloadLimit and kDownloadCap bytes),
// is written to dest + ".part", its SHA-256 compared with the expected one,
// and only a match is renamed to `dest`; a mismatch removes the partial
// file. Two downloads of the same file never overlap. Errors: "download
// %s: no SHA-256 digest for it in the component manifest" (nothing
// fetched), "download %s: only https addresses are fetched", "download %s:
// <transport cause>", "download %s: HTTP %d", "download %s: larger than N
// bytes", "download %s: SHA-256 mismatch: got <x>, want <y>", file errors.
Status download(const Context& ctx, const DownloadSource& source, const std::string& dest);

}  // namespace qova::agent
