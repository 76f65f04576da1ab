/*
 * Runs outside programs to their end and turns the result into a Status, and keeps the stamps that
 * show whether dependency files changed. A caller hashes the files with digest(), asks
 * stampMatches() whether the saved value is the same, and saves a new one with writeStamp().
 * Nothing here ties a stamp to an install, so the caller must write it only after the install
 * succeeded. The remaining functions are stateless probes of paths and files.
 */
#include "appdeps/appdeps.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "components/digest.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace qova::appdeps {

namespace fs = std::filesystem;

Status run(const Context& ctx, const std::vector<std::string>& words, const std::string& dir,
           const std::vector<std::string>& env, const platform::RunAs& as) {
  // front() and begin() + 1 below are undefined on an empty vector, so this check has to come
  // first.
  if (words.empty()) return fail(ErrorKind::Invalid, "empty command");
  platform::Command cmd{.program = words.front(),
                        .args = std::vector<std::string>(words.begin() + 1, words.end()),
                        .dir = dir,
                        .env = env,
                        .capture = true};
  platform::applyRunAs(cmd, as);
  const std::string line = join(words, " ");
  auto res = platform::run(ctx, cmd);
  // No result means the run itself failed, and the error's kind is kept for the caller; a program
  // that ran but ended badly is handled below, with its output.
  if (!res) {
    return fail(Error(fmt::format("{}: {}: ", line, res.error().message()), res.error().kind()));
  }
  if (!res->status.success()) {
    return fail(Error(fmt::format("{}: {}: {}", line, platform::exitText(res->status), trimSpace(res->output))));
  }
  return {};
}

namespace {

// A file of the app folder, which its account may have swapped for a link
// or a FIFO: a link as the file itself is refused, not followed, and
// anything but a regular file is refused without waiting on it.
Result<std::string> readAppFile(const std::string& path) {
  auto in = platform::fs::openRegular(path, nullptr);
  if (!in) return std::unexpected(in.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = platform::fs::readSome(in->fd(), buf, sizeof buf, path);
    if (!n) return std::unexpected(n.error());
    // Zero bytes read is the end of the file, so an empty file gives an empty string and not an
    // error.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

Result<std::string> digest(const std::string& declaration, std::span<const std::string> locks) {
  auto first = readAppFile(declaration);
  if (!first) return std::unexpected(first.error());
  components::Sha256 sum;
  sum.update(*first);
  // The contents run into one hash in the order given, so listing the same locks in another order
  // changes the digest.
  for (const auto& lock : locks) {
    if (auto bytes = readAppFile(lock)) sum.update(*bytes);
  }
  return sum.hex();
}

bool stampMatches(const std::string& stamp, std::string_view digest) {
  auto text = readFile(stamp);
  return text && trimSpace(*text) == digest;
}

Status writeStamp(const std::string& stamp, std::string_view digest, bool makeFolder) {
  fs::path folder = fs::path(stamp).parent_path();
  if (makeFolder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(sysError(fmt::format("mkdir {}", folder.string()), ec.value()));
    // create_directories() is subject to the umask, so the mode is set explicitly. A failure here
    // stays in ec and does not stop the write.
    fs::permissions(folder, fs::perms(0755), ec);
  }
  return writeFileAtomic(stamp, digest, {.mode = 0644});
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // status() follows links: a link counts as its target, and a dangling one as absent.
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string lookIn(const std::string& folder, const std::string& name, std::span<const std::string_view> suffixes) {
  for (auto suffix : suffixes) {
    std::string candidate = platform::joinPath(folder, name + std::string(suffix));
    if (fileExists(candidate)) return candidate;
  }
  return "";
}

bool isWinScript(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  // Only the last path element is searched for a dot: "C:\py.cmd\run" leaves "run" and answers
  // false, "C:\bin\npm.CMD" gives ".cmd" and answers true.
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = toLower(base.substr(dot));
  return ext == ".bat" || ext == ".cmd";
}

std::string inheritedPath() {
  const char* p = std::getenv("PATH");
  // Building a std::string from a null pointer is undefined, hence the test.
  return p ? std::string(p) : std::string();
}

std::string pathJoin(std::string_view a, std::string_view b) {
  // A stray separator would add an empty entry, which POSIX search paths read as the current
  // folder.
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{}{}{}", a, platform::kPathListSeparator, b);
}

}  // namespace qova::appdeps
