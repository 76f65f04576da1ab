#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text.h"

namespace qova {

namespace {

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error("", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(fmt::format("open {}", dir.string()), errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(sys_error(fmt::format("sync {}", dir.string()), err));
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, WriteOptions opts) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(fmt::format("create temp file in {}", dir.string()), errno));
  std::string tmp(buf.data());
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto st = write_all(fd, data); !st) return abandon(Error::wrap(fmt::format("write {}", tmp), st.error()));
  if (::fchmod(fd, opts.mode) != 0) return abandon(sys_error(fmt::format("chmod {}", tmp), errno));
  if (opts.durable && ::fsync(fd) != 0) return abandon(sys_error(fmt::format("sync {}", tmp), errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sys_error(fmt::format("close {}", tmp), err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sys_error(fmt::format("rename {} {}", tmp, path.string()), err));
  }
  if (opts.durable) {
    if (auto st = sync_dir(dir); !st) return st;
  }
  return {};
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : tmp_(std::move(other.tmp_)), target_(std::move(other.target_)), opts_(other.opts_) {
  other.tmp_.clear();
}

StagedFile::~StagedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status StagedFile::commit() {
  if (tmp_.empty()) return fail("commit {}: nothing staged", target_);
  if (::chmod(tmp_.c_str(), opts_.mode) != 0) return std::unexpected(sys_error(fmt::format("chmod {}", tmp_), errno));
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(sys_error(fmt::format("rename {} {}", tmp_, target_), errno));
  }
  tmp_.clear();
  if (opts_.durable) {
    std::filesystem::path dir = std::filesystem::path(target_).parent_path();
    return sync_dir(dir.empty() ? "." : dir);
  }
  return {};
}

Result<StagedFile> stage_file(const std::filesystem::path& path, std::string_view data, WriteOptions opts) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(fmt::format("create temp file in {}", dir.string()), errno));
  StagedFile staged(std::string(buf.data()), path.string(), opts);
  if (auto st = write_all(fd, data); !st) {
    ::close(fd);
    return std::unexpected(Error::wrap(fmt::format("write {}", staged.temp_path()), st.error()));
  }
  if (opts.durable && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(sys_error(fmt::format("sync {}", staged.temp_path()), err));
  }
  if (::close(fd) != 0) return std::unexpected(sys_error(fmt::format("close {}", staged.temp_path()), errno));
  return staged;
}

Result<std::string> read_file_limited(const std::filesystem::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(fmt::format("open {}", path.string()), errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(sys_error(fmt::format("read {}", path.string()), err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return fail(ErrorKind::Invalid, "{}: larger than {} bytes", path.string(), limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_file_limited(path, static_cast<size_t>(-1));
}

std::string clean_path(std::string_view path, char sep) {
  if (path.empty()) return ".";
  const std::string sep_text(1, sep);
  bool rooted = path[0] == sep;
  std::vector<std::string> parts;
  for (const std::string& part : split(path, sep_text)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? sep_text : "") + join(parts, sep_text);
  return out.empty() ? "." : out;
}

}  // namespace qova
