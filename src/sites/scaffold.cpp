#include "sites/scaffold.h"

#include <string_view>

#include "platform/beneath.h"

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

// Writes a new file beneath the open root; a file or link that is already
// there is left alone (the rename that puts it in place refuses to replace
// anything).
Status writeNewFile(const platform::fs::RootFolder& root, std::string_view name, std::string_view data) {
  auto st = root.writeFile(name, data, {.mode = 0644, .existing = platform::fs::Existing::Keep});
  if (!st && st.error().kind() == ErrorKind::Exists) return {};
  return st;
}

bool holdsStaticIndex(const platform::fs::RootFolder& root) {
  for (std::string_view name : kStaticIndexes) {
    auto facts = root.stat(name);
    if (!facts || *facts) return true;  // an entry, or one that cannot be looked at: left alone
  }
  return false;
}

}  // namespace

Status scaffold(const std::string& dir, bool dev) {
  // Opened once (made when missing); every check and write below happens
  // beneath this descriptor, so a later swap of the path changes nothing.
  auto root = platform::fs::RootFolder::open(dir, true, 0755);
  if (!root) return std::unexpected(root.error());
  // Existing content keeps its front page (and gets no info.php either).
  if (holdsStaticIndex(*root)) return {};
  std::string index(kIndexHead);
  if (dev) index += kIndexInfoLink;
  index += kIndexTail;
  if (auto st = writeNewFile(*root, "index.php", index); !st) return st;
  if (dev) {
    if (auto st = writeNewFile(*root, "info.php", kInfo); !st) return st;
  }
  return {};
}

}  // namespace qova::sites
