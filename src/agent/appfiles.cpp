// The file steps of the app templates; see appfiles.h.
#include "agent/appfiles.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "agent/agent.h"
#include "backup/archive_read.h"
#include "base/file.h"
#include "base/text.h"
#include "components/digest.h"
#include "components/http.h"
#include "components/manager.h"
#include "platform/fs.h"
#include "platform/locale.h"

namespace qova::agent {
namespace {

namespace pfs = platform::fs;
using backup::archiveFailure;

// Used for wp-config.php and .env, which hold the database password: the owner may read and write,
// the group may only read, others get nothing.
constexpr mode_t kSecretFileMode = 0640;
constexpr unsigned kFileMode = 0644;
constexpr unsigned kDirMode = 0755;
constexpr std::string_view kPartSuffix = ".part";
// The largest file a copied tree may hold.
constexpr size_t kEntryCap = 256u << 20;

// The current entry's data, at most kEntryCap bytes.
Result<std::string> entryData(archive* a, const std::string& path) {
  // libarchive owns the block and may reuse it on the next call, so the bytes are copied into out
  // straight away.
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  std::string out;
  for (;;) {
    int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return out;
    // libarchive's codes fall as they get worse, so only results below a warning end the read; a
    // warning still yields its data.
    if (rc < ARCHIVE_WARN) return archiveFailure(a);
    // Tested before the append, so an entry that unpacks to far more than its archived size is
    // refused without being held in memory.
    if (out.size() + size > kEntryCap) return fail(ErrorKind::Invalid, "{}: larger than {} bytes", path, kEntryCap);
    out.append(static_cast<const char*>(block), size);
  }
}

// Writes one file of a copied tree beneath dest, making its folders first.
Status writeTreeFile(const pfs::RootFolder& dest, const std::string& rel, std::string_view data) {
  // For "a/b/c.txt" this makes "a/b"; a name without a slash goes straight into dest and needs no
  // folder.
  if (auto slash = rel.rfind('/'); slash != std::string::npos) {
    if (auto st = dest.makeFolders(rel.substr(0, slash), kDirMode); !st) return st;
  }
  return dest.writeFile(rel, data, {.mode = kFileMode, .sync = false});
}

bool hasControl(std::string_view s) {
  // The unsigned type matters: where plain char is signed, the bytes of UTF-8 letters would be
  // negative and count as below 0x20. Tab, newline and DEL are all reported.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One download of each cache file at a time: two provisionings would
// otherwise write the same partial file.
std::mutex& downloadMutex() {
  // One mutex serves the whole process, so downloads to different destinations wait for each other
  // as well.
  static std::mutex mu;
  return mu;
}

// Streams the offline copy or the address into `part`, hashing as it goes;
// returns the digest.
Result<std::string> fetchInto(const Context& ctx, const DownloadSource& source, const std::string& part) {
  const std::string dir = pfs::parentDir(part);
  auto out = pfs::createUnder(dir, part.substr(dir.size() + 1), kFileMode);
  if (!out) return std::unexpected(out.error());
  components::Sha256 hash;
  int64_t total = 0;
  // Both sources feed their bytes through here, so the cap and the digest apply equally to the
  // offline copy and the network. The cap is tested first, which means the partial file never
  // grows beyond it.
  auto take = [&](std::string_view data) -> Status {
    total += static_cast<int64_t>(data.size());
    if (total > kDownloadCap) return fail("download {}: larger than {} bytes", source.url, kDownloadCap);
    hash.update(data);
    return pfs::writeAll(out->fd(), data.data(), data.size(), part);
  };

  std::error_code ec;
  // The address is used only when no offline copy is set or it isn't a regular file. Once the copy
  // is chosen, a failure to open or read it is returned, with no second try over the network.
  if (!source.localFile.empty() && std::filesystem::is_regular_file(source.localFile, ec)) {
    pfs::FileMeta meta;
    auto in = pfs::openRegularFollow(source.localFile, &meta);
    if (!in) return std::unexpected(in.error());
    std::vector<char> buf(components::kChunkSize);
    for (;;) {
      auto n = pfs::readSome(in->fd(), buf.data(), buf.size(), source.localFile);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (auto st = take({buf.data(), *n}); !st) return std::unexpected(st.error());
    }
  } else {
    if (!source.url.starts_with("https://")) {
      return fail(ErrorKind::Invalid, "download {}: only https addresses are fetched", source.url);
    }
    Context limited = ctx.withTimeout(kDownloadLimit);
    auto code = components::httpGet(limited, {.url = source.url, .userAgent = std::string(components::kUserAgent)},
                                    [&](const components::BodyChunk& chunk) -> Result<bool> {
                                      if (auto st = take(chunk.data); !st) return std::unexpected(st.error());
                                      return true;
                                    });
    if (!code) {
      // The cap's own error already names the address.
      if (code.error().message().starts_with("download ")) return std::unexpected(code.error());
      return wrap(code.error(), "download {}", source.url);
    }
    // The body of an error page has already gone into the partial file by now; returning an error
    // makes download() remove it.
    if (*code != 200) return fail("download {}: HTTP {}", source.url, *code);
  }
  // Closed explicitly so that a late write error fails the download instead of being lost, and
  // before the caller renames the file.
  if (auto st = out->close(part); !st) return std::unexpected(st.error());
  return hash.hex();
}

}  // namespace

// Lowers ASCII letters, keeps digits and underscores, and turns each other character into one
// underscore: "My-App 2" becomes "my_app_2". Different names can give the same result, as "a-b"
// and "a b" do.
std::string sqlIdent(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto [rune, width] = decodeRune(name, i);
    // Advancing by at least one byte keeps the loop from standing still if the decoder reports no
    // width.
    i += width == 0 ? 1 : width;
    if (rune >= 'A' && rune <= 'Z') rune = rune - 'A' + 'a';
    bool keep = (rune >= 'a' && rune <= 'z') || (rune >= '0' && rune <= '9') || rune == '_';
    out.push_back(keep ? static_cast<char>(rune) : '_');
  }
  // The result never starts with a digit and is never empty: "2048" becomes "app_2048", and an
  // empty name becomes "app_".
  if (out.empty() || (out.front() >= '0' && out.front() <= '9')) out.insert(0, "app_");
  return out;
}

// Escapes the only two characters that are special in a PHP single-quoted string. The surrounding
// quotes are left to the caller.
std::string phpQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Unpacks entry by entry into dest, dropping prefix from names that start with it and keeping
// other names whole. With prefix "wordpress/", the entry "wordpress/wp-admin/index.php" lands at
// "wp-admin/index.php". Files written before an error stay in dest.
Status unzipStrip(const std::string& archivePath, const pfs::RootFolder& dest, std::string_view prefix) {
  platform::Utf8CType utf8;
  auto reader = backup::newArchiveReader();
  if (!reader) return std::unexpected(reader.error());
  archive* a = reader->get();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) return archiveFailure(a);
  const std::string root = cleanPath(dest.path());

  for (;;) {
    auto header = backup::nextHeader(a, "zip");
    if (!header) return std::unexpected(header.error());
    if (header->entry == nullptr) return {};
    archive_entry* entry = header->entry;
    const std::string& full = header->name;
    std::string_view name = full;
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    // The entry for the prefix folder itself has nothing left after stripping.
    if (name.empty()) continue;
    // Backslashes count as separators too: an archive made on Windows may
    // climb with "..\".
    const std::string joined = cleanPath(root + "/" + replaceAll(std::string(name), "\\", "/"));
    if (joined == root) continue;
    // The slash after root matters: with root "/srv/a", the name "../ab/x" cleans to "/srv/ab/x",
    // which a bare prefix test would accept. Absolute names need their own test because joining
    // them to root would hide the leading slash.
    if (!joined.starts_with(root + "/") || name.front() == '/' || name.front() == '\\') {
      return fail(ErrorKind::Invalid, "unsafe zip path {}", quote(full));
    }
    const std::string rel = joined.substr(root.size() + 1);
    // Looks at the original name, since cleaning the path has removed any trailing separator.
    bool folder = archive_entry_filetype(entry) == AE_IFDIR || name.back() == '/' || name.back() == '\\';
    if (folder) {
      if (auto st = dest.makeFolders(rel, kDirMode); !st) return st;
      continue;
    }
    // Every other entry, links included, becomes a plain file: nothing in
    // the archive can point a later write elsewhere.
    auto data = entryData(a, joined);
    if (!data) return std::unexpected(data.error());
    if (auto st = writeTreeFile(dest, rel, *data); !st) return st;
  }
}

Status copyPackageTree(const std::string& source, const pfs::RootFolder& dest,
                       const std::vector<std::string>& skipNames, const std::string& skipLinksInto) {
  namespace fs = std::filesystem;
  auto unreadable = [](const fs::path& path, const std::error_code& ec) {
    return fail(sysError(fmt::format("read {}", path.string()), ec.value()));
  };
  const fs::path linksInto = fs::path(skipLinksInto).lexically_normal();
  // Works on path text, and a relative target is resolved from the link's own folder. With
  // linksInto "/var/lib/x", a target "/var/lib/x/c" gives "c" and matches, while "/var/lib/y"
  // gives "../y" and doesn't.
  auto pointsInto = [&](const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec || skipLinksInto.empty()) return false;
    if (target.is_relative()) target = link.parent_path() / target;
    const fs::path rel = target.lexically_normal().lexically_relative(linksInto);
    return !rel.empty() && *rel.begin() != "..";
  };

  std::error_code ec;
  fs::recursive_directory_iterator it(source, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return unreadable(source, ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return unreadable(source, ec);
    const fs::path path = it->path();
    const std::string rel = path.lexically_relative(source).generic_string();
    const bool link = it->is_symlink(ec);
    // The names in skipNames apply to the top level only; an entry of the same name deeper in the
    // tree is copied.
    const bool skipped = (it.depth() == 0 && std::find(skipNames.begin(), skipNames.end(), rel) != skipNames.end()) ||
                         (link && pointsInto(path));
    const bool folder = it->is_directory(ec);  // follows a link
    if (skipped || (link && !fs::exists(path, ec))) {
      // Without this the walk would still enter the skipped folder and copy its contents. It must
      // be called before the iterator moves on.
      if (folder) it.disable_recursion_pending();
      continue;
    }
    if (folder) {
      if (auto st = dest.makeFolders(rel, kDirMode); !st) return st;
      continue;
    }
    // Sockets, pipes and devices are left out.
    if (!it->is_regular_file(ec)) continue;
    auto content = readFile(path);
    if (!content) return std::unexpected(content.error());
    if (auto st = writeTreeFile(dest, rel, *content); !st) return st;
  }
  return {};
}

std::string wpConfigText(const WPConfig& c) {
  std::string out = "<?php\n// Generated by QOVA Dezuv.\n";
  // For string constants only, as it puts the value in quotes.
  auto define = [&out](std::string_view key, std::string_view value) {
    out += fmt::format("define( '{}', '{}' );\n", key, phpQuoted(value));
  };
  define("DB_NAME", c.database);
  define("DB_USER", c.user);
  define("DB_PASSWORD", c.password);
  // The numeric address makes the MySQL client use TCP and this port; "localhost" would select the
  // Unix socket.
  define("DB_HOST", fmt::format("127.0.0.1:{}", c.port));
  define("DB_CHARSET", "utf8mb4");
  define("DB_COLLATE", "");
  for (size_t i = 0; i < kWPKeyNames.size(); ++i) define(kWPKeyNames[i], c.keys[i]);
  out += "$table_prefix = 'wp_';\n";
  define("WP_HOME", c.url);
  define("WP_SITEURL", c.url);
  // Written by hand because define() would quote the value, and PHP treats the string 'false' as
  // true. With this constant set, page visits no longer start scheduled tasks, so something else
  // must run wp-cron.php.
  out += "define( 'DISABLE_WP_CRON', true );\n";
  out += "define( 'WP_DEBUG', false );\n";
  out += "if ( ! defined( 'ABSPATH' ) ) { define( 'ABSPATH', __DIR__ . '/' ); }\n";
  // Must come last: wp-settings.php reads the constants and the table prefix set above.
  out += "require_once ABSPATH . 'wp-settings.php';\n";
  return out;
}

Status writeWPConfig(const pfs::RootFolder& root, const std::string& database, const std::string& user,
                     const std::string& password, int64_t port, const std::string& url, pfs::Owner owner) {
  WPConfig c{.database = database, .user = user, .password = password, .port = port, .url = url};
  // The keys are new on each call, so rewriting the file of a running site ends its login
  // sessions. They are all made before the write, so a failure here leaves an existing file alone.
  for (auto& key : c.keys) {
    auto a = genPassword();
    auto b = genPassword();
    if (!a) return std::unexpected(a.error());
    if (!b) return std::unexpected(b.error());
    key = *a + *b;
  }
  return root.writeFile("wp-config.php", wpConfigText(c), {.mode = kSecretFileMode, .owner = owner});
}

Result<std::string> patchEnvText(std::string_view text, const EnvValues& values) {
  // All values are checked before any edit, because a newline in one would add a setting of its
  // own. The error names the key and leaves out the value, which may be a password.
  for (const auto& [key, value] : values) {
    if (hasControl(value)) {
      return fail(ErrorKind::Invalid, "invalid value for {} in .env: control characters are not allowed", key);
    }
  }
  std::vector<std::string> lines = split(replaceAll(std::string(text), "\r\n", "\n"), "\n");
  std::vector<bool> seen(values.size(), false);
  for (auto& line : lines) {
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string set = values[i].first + "=";
      // The "=" keeps DB_HOST from matching "DB_HOST_READ=". A commented default is switched on:
      // with the value 3307, "# DB_PORT=3306" becomes "DB_PORT=3307". Repeated lines for a key are
      // all rewritten, so no old value survives further down.
      if (line.starts_with(set) || line.starts_with("# " + set)) {
        line = set + values[i].second;
        seen[i] = true;
        break;
      }
    }
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // Keys found nowhere go at the end, in the order of values.
    if (!seen[i]) lines.push_back(values[i].first + "=" + values[i].second);
  }
  return join(lines, "\n");
}

Status patchLaravelEnv(const pfs::RootFolder& project, const std::string& url, const std::string& driver, int64_t port,
                       const std::string& database, const std::string& user, const std::string& password) {
  auto text = project.readFile(".env");
  if (!text) return wrap(text.error(), "read .env");
  auto patched = patchEnvText(*text, {{"DB_HOST", "127.0.0.1"},
                                      {"APP_URL", url},
                                      {"DB_CONNECTION", driver},
                                      {"DB_PORT", std::to_string(port)},
                                      {"DB_DATABASE", database},
                                      {"DB_USERNAME", user},
                                      {"DB_PASSWORD", password}});
  if (!patched) return std::unexpected(patched.error());
  return project.writeFile(".env", *patched, {.mode = kSecretFileMode});
}

Status download(const Context& ctx, const DownloadSource& source, const std::string& dest) {
  std::lock_guard lock(downloadMutex());
  std::error_code ec;
  // Checked under the lock, so a caller that waited for the same file finds it finished and
  // returns. An existing dest isn't hashed again; this function puts a file there only after its
  // digest matched.
  if (std::filesystem::exists(dest, ec)) return {};
  if (source.sha256.empty()) {
    return fail(ErrorKind::Invalid, "download {}: no SHA-256 digest for it in the component manifest", source.url);
  }
  if (auto st = pfs::makeDirs(pfs::parentDir(dest), kDirMode); !st) return st;
  // Kept beside dest so that the final rename stays within one folder, and dest never shows a
  // half-written file.
  const std::string part = dest + std::string(kPartSuffix);
  auto digest = fetchInto(ctx, source, part);
  if (!digest) {
    // An unverified partial file is never kept.
    (void)pfs::removeFile(part);
    return std::unexpected(digest.error());
  }
  if (!equalFold(*digest, source.sha256)) {
    (void)pfs::removeFile(part);
    return fail(ErrorKind::Invalid, "download {}: SHA-256 mismatch: got {}, want {}", source.url, *digest,
                toLower(source.sha256));
  }
  return pfs::renameFile(part, dest);
}

}  // namespace qova::agent
