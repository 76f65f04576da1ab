/*
 * Replaces files by writing a hidden temporary file in the target's own folder and renaming it
 * over the target, so readers see the old content or the new, not a mixture. The work is done
 * either in one call or in two steps, where a staged file waits for its commit and is deleted if
 * that never comes. Durable writes sync the file before the rename and the folder after it. Folder
 * setup, bounded reads and path cleaning stand apart from this.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text.h"

namespace qova {

namespace {

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status syncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError(fmt::format("open {}", dir.string()), errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(sysError(fmt::format("sync {}", dir.string()), err));
  return {};
}

namespace {

// The suffix writeFileAtomic gives its temporary files, and the length of
// the random part that follows it.
constexpr std::string_view kTempInfix = ".tmp-";
// The length mkostemp demands: its template must end in six X characters.
constexpr size_t kTempRandom = 6;

bool isOurTempName(std::string_view name) {
  if (!name.starts_with('.') || name.size() < 1 + kTempInfix.size() + kTempRandom) return false;
  // In ".app.conf.tmp-a1B2c3", 20 characters long, the infix is looked for at 20 - 6 - 5 = 9.
  return name.substr(name.size() - kTempRandom - kTempInfix.size(), kTempInfix.size()) == kTempInfix;
}

}  // namespace

// The same folder means the same filesystem, which rename needs. On success the caller owns the
// descriptor and the file; on failure the result is negative and tmp is unchanged.
int createTempBeside(const std::filesystem::path& path, std::string_view infix, std::string& tmp) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl =
      (dir / ("." + path.filename().string() + std::string(infix) + std::string(kTempRandom, 'X'))).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd >= 0) tmp = buf.data();
  return fd;
}

Status makeOpenDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(sysError(fmt::format("mkdir {}", dir), ec.value()));
  // Creation is subject to the umask, so the mode is set explicitly, even on a folder that already
  // existed. Parents created on the way are not changed.
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  if (ec) return fail(sysError(fmt::format("chmod {}", dir), ec.value()));
  return {};
}

// Call it only while nobody is writing in this folder, since a temporary file still in use matches
// the same pattern. A folder that cannot be opened gives an empty list.
std::vector<std::string> removeStaleTempFiles(const std::filesystem::path& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!isOurTempName(name) || !entry.is_regular_file(ec)) continue;
    if (std::filesystem::remove(entry.path(), ec)) removed.push_back(std::move(name));
  }
  return removed;
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, WriteOptions opts) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp;
  int fd = createTempBeside(path, kTempInfix, tmp);
  if (fd < 0) return std::unexpected(sysError(fmt::format("create temp file in {}", dir.string()), errno));
  // The error argument is built before this body runs, so errno is read before close and unlink
  // can change it.
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto st = writeAll(fd, data); !st) return abandon(Error::wrap(fmt::format("write {}", tmp), st.error()));
  // mkostemp creates the file readable by its owner alone. Setting the mode before the rename
  // means the target never appears with the wrong one.
  if (::fchmod(fd, opts.mode) != 0) return abandon(sysError(fmt::format("chmod {}", tmp), errno));
  // Must come before the rename, or a crash could leave the new name pointing at incomplete
  // content.
  if (opts.durable && ::fsync(fd) != 0) return abandon(sysError(fmt::format("sync {}", tmp), errno));
  // The descriptor must not be closed twice, so failures from here on do not use abandon.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError(fmt::format("close {}", tmp), err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError(fmt::format("rename {} {}", tmp, path.string()), err));
  }
  if (opts.durable) {
    // An error here comes after the rename: the new content is already in place, only its
    // durability is in doubt.
    if (auto st = syncDir(dir); !st) return st;
  }
  return {};
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : tmp_(std::move(other.tmp_)), target_(std::move(other.target_)), opts_(other.opts_) {
  // A moved-from string has no guaranteed value; clearing it keeps the old object from deleting
  // the file.
  other.tmp_.clear();
}

StagedFile::~StagedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status StagedFile::commit() {
  if (tmp_.empty()) return fail("commit {}: nothing staged", target_);
  if (::chmod(tmp_.c_str(), opts_.mode) != 0) return std::unexpected(sysError(fmt::format("chmod {}", tmp_), errno));
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(sysError(fmt::format("rename {} {}", tmp_, target_), errno));
  }
  // The temporary name is gone now. Clearing it disarms the destructor and makes a second commit
  // fail.
  tmp_.clear();
  if (opts_.durable) {
    std::filesystem::path dir = std::filesystem::path(target_).parent_path();
    return syncDir(dir.empty() ? "." : dir);
  }
  return {};
}

Result<StagedFile> stageFile(const std::filesystem::path& path, std::string_view data, WriteOptions opts) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp;
  int fd = createTempBeside(path, kTempInfix, tmp);
  if (fd < 0) return std::unexpected(sysError(fmt::format("create temp file in {}", dir.string()), errno));
  // Takes ownership before the first write, so each early return below removes the file through
  // the destructor.
  StagedFile staged(std::move(tmp), path.string(), opts);
  if (auto st = writeAll(fd, data); !st) {
    ::close(fd);
    return std::unexpected(Error::wrap(fmt::format("write {}", staged.tempPath()), st.error()));
  }
  if (opts.durable && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(sysError(fmt::format("sync {}", staged.tempPath()), err));
  }
  if (::close(fd) != 0) return std::unexpected(sysError(fmt::format("close {}", staged.tempPath()), errno));
  return staged;
}

Result<std::string> readFileLimited(const std::filesystem::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError(fmt::format("open {}", path.string()), errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(sysError(fmt::format("read {}", path.string()), err));
    }
    if (n == 0) break;
    // The limit is inclusive: with limit 10, ten bytes pass and an eleventh fails. Checking before
    // the append keeps the result within it.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return fail(ErrorKind::Invalid, "{}: larger than {} bytes", path.string(), limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> readFile(const std::filesystem::path& path) {
  return readFileLimited(path, static_cast<size_t>(-1));
}

// Works on the text alone: the disk is not consulted and symbolic links are not resolved.
std::string cleanPath(std::string_view path, char sep) {
  if (path.empty()) return ".";
  const std::string sepText(1, sep);
  bool rooted = path[0] == sep;
  std::vector<std::string> parts;
  for (const std::string& part : split(path, sepText)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" becomes "../b": the first ".." removes "a", the second has nothing left to
      // remove and is kept. In a rooted path it is dropped, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? sepText : "") + join(parts, sepText);
  // "a/.." leaves no parts and becomes ".", while a rooted path keeps at least its separator.
  return out.empty() ? "." : out;
}

}  // namespace qova
