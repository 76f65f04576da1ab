// The tool installer: offline copy or download, digest check, index.php and
// the marker.
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "components/http.h"
#include "tools/tools.h"

namespace qova::tools {

namespace fs = std::filesystem;

namespace {

Status makeDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(sysError(fmt::format("mkdir {}", dir), ec.value()));
  // An existing folder keeps its old mode and the umask can narrow a new one, so the mode is set
  // explicitly. This step is best effort: its error is ignored, unlike a failure to create the
  // folder.
  fs::permissions(dir, fs::perms(0755), ec);
  return {};
}

// Plain 0644 write: tool files are served, not secrets.
Status writePublic(const std::string& path, std::string_view data) {
  auto st = writeFileAtomic(path, data, {.mode = 0644, .durable = false});
  if (!st) return st;
  std::error_code ec;
  fs::permissions(path, fs::perms(0644), ec);
  return {};
}

}  // namespace

Result<Manager> Manager::New(std::string toolsDir, std::string sourcesDir, Logger log) {
  // The catalogue is parsed before a manager exists, so a malformed one is reported here and not
  // at the first lookup.
  auto tools = loadRegistry();
  if (!tools) return std::unexpected(tools.error());
  return Manager(std::move(toolsDir), std::move(sourcesDir), tools::Registry{std::move(*tools)}, std::move(log));
}

Manager::Manager(std::string toolsDir, std::string sourcesDir, tools::Registry reg, Logger log,
                 std::string packageStatus)
    : toolsDir_(std::move(toolsDir)),
      sourcesDir_(std::move(sourcesDir)),
      reg_(std::move(reg)),
      log_(std::move(log)),
      packageStatus_(std::move(packageStatus)) {}

std::optional<std::string> Manager::systemFile(const Tool& tool) const {
  // The order of the list is the preference: the first path that is a regular file wins, and one
  // that cannot be examined counts as absent.
  for (const auto& path : tool.systemFiles) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

std::string Manager::Version(const Tool& tool) const {
  // An empty string means unknown: the tool is not a system one, names no package, or the status
  // file cannot be opened.
  if (!tool.IsSystem() || tool.package.empty()) return "";
  std::ifstream status(packageStatus_);
  return status ? components::packageVersion(status, tool.package) : "";
}

std::string Manager::Dir(std::string_view name) const { return (fs::path(toolsDir_) / std::string(name)).string(); }

bool Manager::IsInstalled(const Tool& tool) const {
  std::error_code ec;
  // The marker alone decides; neither the index file nor its digest is looked at.
  return fs::exists(fs::path(Dir(tool.Name)) / kMarkerFile, ec);
}

Result<Manager::Obtained> Manager::obtain(const Context& ctx, const Tool& tool) const {
  if (!sourcesDir_.empty() && !tool.Source.empty()) {
    std::string path = (fs::path(sourcesDir_) / tool.Source).string();
    // A copy that cannot be read is not an error; control falls through to the download.
    if (auto bytes = readFile(path)) {
      log_.info("installing tool from local source", {{"tool", tool.Name}, {"source", path}});
      // Hashed before the bytes are moved into the result. The flag records where they came from,
      // which Install needs when the catalogue has no digest.
      std::string digest = sha256Hex(*bytes);
      return Obtained{std::move(*bytes), std::move(digest), true};
    }
  }
  if (tool.URL.empty()) return fail("tool {} has no local source and no URL", quote(tool.Name));
  // The download gets its own time limit on top of the caller's context, so either can end it.
  Context limited = ctx.withTimeout(kDownloadLimit);
  std::string body;
  auto code = components::httpGet(limited, {.url = tool.URL, .userAgent = ""},
                                  [&](const components::BodyChunk& c) -> Result<bool> {
                                    body.append(c.data);
                                    return true;
                                  });
  limited.cancel();
  if (!code) return std::unexpected(code.error());
  // Any other status is refused, so an error page is never taken for the tool.
  if (*code != 200) return fail("download {}: HTTP {}", tool.URL, *code);
  std::string digest = sha256Hex(body);
  return Obtained{std::move(body), std::move(digest), false};
}

// Writes the marker last on every path, so a first install that fails part way does not count as
// installed. The folder is made before the kind is examined and stays behind when a later step
// fails.
Status Manager::Install(const Context& ctx, const Tool& tool) const {
  std::string dir = Dir(tool.Name);
  if (auto st = makeDir(dir); !st) return st;
  std::string marker = (fs::path(dir) / kMarkerFile).string();
  // An external tool gets just a folder and a marker, with no index file to serve.
  if (tool.Kind == kKindExternal) return writePublic(marker, tool.Name + "\n");
  if (tool.Kind != kKindPhpFile) return fail("tool kind {} not supported yet", quote(tool.Kind));

  if (tool.IsSystem()) {
    auto path = systemFile(tool);
    if (!path) {
      return fail(ErrorKind::NotFound,
                  "{} is not installed on this system; install it with `apt-get install {}` (looked for: {})",
                  tool.Name, tool.package.empty() ? tool.Name : tool.package, listText(tool.systemFiles));
    }
    auto bytes = readFile(*path);
    if (!bytes) return fail(bytes.error());
    log_.info("using system tool", {{"tool", tool.Name}, {"path", *path}, {"version", Version(tool)}});
    // The packaged file is copied, not linked, so a later package upgrade reaches the served copy
    // only when Install runs again.
    if (auto st = writePublic((fs::path(dir) / kIndexFile).string(), *bytes); !st) return st;
    return writePublic(marker, tool.Name + "\n");
  }

  auto got = obtain(ctx, tool);
  if (!got) return std::unexpected(got.error());
  // Applies to offline copies and downloads alike, and before anything is written, so a mismatch
  // leaves an earlier index file untouched. The comparison is exact text, so the letter case of
  // the hex digits counts.
  if (!tool.SHA256.empty() && got->sha256 != tool.SHA256) {
    return fail("{} checksum mismatch: got {}, want {}", tool.Name, got->sha256, tool.SHA256);
  }
  // For example, an entry with no digest and the source "adminer-5.4.2.php" installs with a
  // warning when that file is in the sources folder; the same entry obtained from its URL is
  // refused.
  if (tool.SHA256.empty()) {
    // Code fetched from the network is served to visitors: without a digest
    // to compare it with, only an operator-provided offline copy is trusted.
    if (!got->local) {
      return fail(
          "tool {}: refusing download from {} without a checksum in the catalogue; put {} into the sources folder",
          quote(tool.Name), tool.URL, quote(tool.Source.empty() ? tool.Name + ".php" : tool.Source));
    }
    log_.warn("installing UNVERIFIED tool (no checksum in catalogue)", {{"tool", tool.Name}});
  }
  // Reached only with bytes that matched their digest or came from the sources folder.
  if (auto st = writePublic((fs::path(dir) / kIndexFile).string(), got->bytes); !st) return st;
  return writePublic(marker, tool.Name + "\n");
}

}  // namespace qova::tools
