#include "components/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/file.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/locale.h"

namespace qova::components {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveFree>;

enum class Format { Zip, TarGz };

std::unexpected<Error> archive_failure(archive* a) {
  const char* why = archive_error_string(a);
  return fail("{}", why != nullptr ? why : "archive read failed");
}

// Writes the current entry's data to path: created or cut to zero length,
// never through a link.
Status writeEntry(const std::string& path, archive* a, mode_t entry_mode) {
  mode_t perm = entry_mode & 0777;
  if (perm == 0) perm = 0644;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return std::unexpected(sys_error(fmt::format("open {}", path), errno));
  auto close_fd = [&fd] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      auto err = archive_failure(a);
      close_fd();
      return err;
    }
    // Sparse entries report holes through the offset.
    if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0) {
      int e = errno;
      close_fd();
      return std::unexpected(sys_error(fmt::format("write {}", path), e));
    }
    const char* p = static_cast<const char*>(block);
    size_t left = size;
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        close_fd();
        return std::unexpected(sys_error(fmt::format("write {}", path), e));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    written = offset + static_cast<la_int64_t>(size);
  }
  if (::ftruncate(fd, written) != 0 && errno != EINVAL) {
    int e = errno;
    close_fd();
    return std::unexpected(sys_error(fmt::format("write {}", path), e));
  }
  if (::close(fd) != 0) {
    fd = -1;
    return std::unexpected(sys_error(fmt::format("close {}", path), errno));
  }
  fd = -1;
  return {};
}

bool ends_with_separator(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

Status extract(const std::string& archive_path, const std::string& target, std::string_view strip, Format format) {
  platform::Utf8CType utf8;
  Reader reader(archive_read_new());
  if (!reader) return fail("read archive: libarchive could not be initialised");
  archive* a = reader.get();
  if (format == Format::Zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_filename(a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) return archive_failure(a);

  std::string clean_target = clean_path(target);
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return archive_failure(a);
    const char* raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    if (raw == nullptr) return fail(ErrorKind::Invalid, "archive entry with an unreadable name");
    std::string_view name(raw);

    auto rel = relUnder(name, strip);
    if (!rel) continue;
    auto path = safeJoin(clean_target, *rel);
    if (!path) return fail(path.error());

    mode_t type = archive_entry_filetype(entry);
    bool is_dir = type == AE_IFDIR;
    bool is_file;
    if (format == Format::Zip) {
      is_dir = is_dir || ends_with_separator(name);
      is_file = !is_dir;
    } else {
      is_file = type == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
    }
    if (is_dir) {
      if (auto st = platform::fs::make_dirs(*path, 0755); !st) return st;
    } else if (is_file) {
      if (auto st = platform::fs::make_dirs(platform::fs::parent_dir(*path), 0755); !st) return st;
      if (auto st = writeEntry(*path, a, archive_entry_perm(entry)); !st) return st;
    }
    // Anything else (links, devices, fifos) is not taken.
  }
  return {};
}

}  // namespace

std::optional<std::string> relUnder(std::string_view name, std::string_view strip_prefix) {
  std::string n = replace_all(std::string(name), "\\", "/");
  std::string prefix = replace_all(std::string(strip_prefix), "\\", "/");
  if (!prefix.empty()) {
    if (n.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    n.erase(0, prefix.size());
  }
  if (!n.empty() && n.front() == '/') n.erase(0, 1);
  if (n.empty()) return std::nullopt;
  return n;
}

Result<std::string> safeJoin(std::string_view target, std::string_view rel) {
  std::string base = clean_path(target);
  std::string joined = clean_path(base + "/" + std::string(rel));
  std::string inside = base == "/" ? base : base + "/";
  if (joined == base || joined.compare(0, inside.size(), inside) == 0) return joined;
  return fail(ErrorKind::Invalid, "archive entry escapes target dir: {}", quote(rel));
}

Status extractZip(const std::string& archive_path, const std::string& target, std::string_view strip_prefix) {
  return extract(archive_path, target, strip_prefix, Format::Zip);
}

Status extractTarGz(const std::string& archive_path, const std::string& target, std::string_view strip_prefix) {
  return extract(archive_path, target, strip_prefix, Format::TarGz);
}

Status unpack(const std::string& archive_path, const std::string& target, const Artifact& entry) {
  if (entry.Archive == "tgz") return extractTarGz(archive_path, target, entry.StripPrefix);
  if (entry.Archive == "zip") return extractZip(archive_path, target, entry.StripPrefix);
  return fail(ErrorKind::Invalid, "unsupported archive format {}", quote(entry.Archive));
}

}  // namespace qova::components
