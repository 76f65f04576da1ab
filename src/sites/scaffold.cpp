#include "sites/scaffold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "platform/fs.h"

namespace qova::sites {

namespace {

constexpr std::string_view kIndexHead = R"(<?php http_response_code(200); ?>
<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>It works — QOVA Dezuv</title>
<style>
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; max-width: 40rem; margin: 4rem auto; padding: 0 1rem; color: #222; }
code { background: #eee; padding: 0.1rem 0.35rem; border-radius: 0.25rem; }
</style>
</head>
<body>
<h1>🟢 It works.</h1>
<p>This site is served by <strong>QOVA Dezuv</strong>.</p>
<p>PHP <code><?= htmlspecialchars(PHP_VERSION) ?></code> via <code><?= htmlspecialchars(PHP_SAPI) ?></code></p>
)";

constexpr std::string_view kIndexInfoLink = R"(<p>Verify the engine: <a href="info.php">info.php</a></p>
)";

constexpr std::string_view kIndexTail = R"(</body>
</html>
)";

constexpr std::string_view kInfo = "<?php phpinfo();\n";

// Writes a new file; a file or link that is already there is left alone
// (O_EXCL makes that check and the creation one step).
Status writeNewFile(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(sysError(fmt::format("create {}", path.string()), errno));
  }
  auto abandon = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };
  if (::fchmod(fd, 0644) != 0) return abandon(sysError(fmt::format("chmod {}", path.string()), errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(sysError(fmt::format("write {}", path.string()), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(sysError(fmt::format("close {}", path.string()), err));
  }
  return {};
}

}  // namespace

bool holdsStaticIndex(const std::string& dir) {
  for (std::string_view name : kStaticIndexes) {
    if (platform::fs::lstatPath(dir + "/" + std::string(name))) return true;
  }
  return false;
}

Status scaffold(const std::string& dir, bool dev) {
  if (auto st = platform::fs::makeDirs(dir, 0755); !st) return st;
  // Existing content keeps its front page (and gets no info.php either).
  if (holdsStaticIndex(dir)) return {};
  std::string index(kIndexHead);
  if (dev) index += kIndexInfoLink;
  index += kIndexTail;
  std::filesystem::path root(dir);
  if (auto st = writeNewFile(root / "index.php", index); !st) return st;
  if (dev) {
    if (auto st = writeNewFile(root / "info.php", kInfo); !st) return st;
  }
  return {};
}

}  // namespace qova::sites
