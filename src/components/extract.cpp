/*
 * Reads zip and gzip-compressed tar archives with libarchive and writes their directories and
 * regular files below a target folder. unpack picks the format from the manifest entry, and both
 * formats share one loop in extract. There each entry's name goes through relUnder, which shortens
 * or drops it, and then through safeJoin, which rejects a path outside the target, before anything
 * is created for it. The archive is one forward stream, so an entry's data must be read before the
 * next header is asked for.
 */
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

// The text belongs to the archive object, so this has to run while the reader is still alive.
// libarchive may have no text for a failure, hence the fixed wording.
std::unexpected<Error> archiveFailure(archive* a) {
  const char* why = archive_error_string(a);
  return fail("{}", why != nullptr ? why : "archive read failed");
}

// Writes the current entry's data to path: created or cut to zero length,
// never through a link.
Status writeEntry(const std::string& path, archive* a, mode_t entryMode) {
  // Set-user-id, set-group-id and sticky bits are dropped: 04755 becomes 0755. The mode counts
  // only when open creates the file, and the process umask still applies to it.
  mode_t perm = entryMode & 0777;
  if (perm == 0) perm = 0644;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return std::unexpected(sysError(fmt::format("open {}", path), errno));
  auto closeFd = [&fd] {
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
    // Warnings do not end the entry; codes below ARCHIVE_WARN, such as ARCHIVE_FAILED and
    // ARCHIVE_FATAL, do.
    if (rc < ARCHIVE_WARN) {
      auto err = archiveFailure(a);
      closeFd();
      return err;
    }
    // Sparse entries report holes through the offset.
    if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0) {
      int e = errno;
      closeFd();
      return std::unexpected(sysError(fmt::format("write {}", path), e));
    }
    const char* p = static_cast<const char*>(block);
    size_t left = size;
    // write may take fewer bytes than asked, so the rest is offered again from where it stopped.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        closeFd();
        return std::unexpected(sysError(fmt::format("write {}", path), e));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // This is the position after the block, not a count of bytes: 10 bytes at offset 4096 give
    // 4106, and a next block at 4106 needs no seek.
    written = offset + static_cast<la_int64_t>(size);
  }
  // An empty last block only moves the file position, and a seek alone does not lengthen a file,
  // so the length is set here. EINVAL is not treated as a failure.
  if (::ftruncate(fd, written) != 0 && errno != EINVAL) {
    int e = errno;
    closeFd();
    return std::unexpected(sysError(fmt::format("write {}", path), e));
  }
  // Some write errors surface only at close, so its result decides whether the entry counts as
  // written.
  if (::close(fd) != 0) {
    fd = -1;
    return std::unexpected(sysError(fmt::format("close {}", path), errno));
  }
  fd = -1;
  return {};
}

bool endsWithSeparator(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

Status extract(const std::string& archivePath, const std::string& target, std::string_view strip, Format format) {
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
  if (archive_read_open_filename(a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) return archiveFailure(a);

  std::string cleanTarget = cleanPath(target);
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return archiveFailure(a);
    const char* raw = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the name cannot be converted; the name as stored is then tried.
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    if (raw == nullptr) return fail(ErrorKind::Invalid, "archive entry with an unreadable name");
    std::string_view name(raw);

    auto rel = relUnder(name, strip);
    // The unread data of a skipped entry needs no handling, as the next header call passes over
    // it.
    if (!rel) continue;
    auto path = safeJoin(cleanTarget, *rel);
    if (!path) return fail(path.error());

    mode_t type = archive_entry_filetype(entry);
    bool isDir = type == AE_IFDIR;
    bool isFile;
    // A zip entry may carry no usable type, so a trailing separator also marks a directory and the
    // rest, even a link, is written as a regular file. libarchive can report a tar hard link as a
    // regular file, so its link name has to be checked too.
    if (format == Format::Zip) {
      isDir = isDir || endsWithSeparator(name);
      isFile = !isDir;
    } else {
      isFile = type == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
    }
    if (isDir) {
      if (auto st = platform::fs::makeDirs(*path, 0755); !st) return st;
    } else if (isFile) {
      // An archive need not list a folder before the files in it.
      if (auto st = platform::fs::makeDirs(platform::fs::parentDir(*path), 0755); !st) return st;
      if (auto st = writeEntry(*path, a, archive_entry_perm(entry)); !st) return st;
    }
    // Anything else (links, devices, fifos) is not taken.
  }
  return {};
}

}  // namespace

std::optional<std::string> relUnder(std::string_view name, std::string_view stripPrefix) {
  std::string n = replaceAll(std::string(name), "\\", "/");
  std::string prefix = replaceAll(std::string(stripPrefix), "\\", "/");
  if (!prefix.empty()) {
    // The match is on text, not on path elements: prefix "a/" turns "a/b" into "b", while prefix
    // "a" turns "ab/c" into "b/c".
    if (n.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    n.erase(0, prefix.size());
  }
  if (!n.empty() && n.front() == '/') n.erase(0, 1);
  if (n.empty()) return std::nullopt;
  return n;
}

Result<std::string> safeJoin(std::string_view target, std::string_view rel) {
  std::string base = cleanPath(target);
  std::string joined = cleanPath(base + "/" + std::string(rel));
  // The added separator keeps siblings out: for target /opt/a, "../ab/x" becomes /opt/ab/x, which
  // begins with /opt/a but not with /opt/a/. The root already ends in one, and "//" would match no
  // cleaned path.
  std::string inside = base == "/" ? base : base + "/";
  if (joined == base || joined.compare(0, inside.size(), inside) == 0) return joined;
  return fail(ErrorKind::Invalid, "archive entry escapes target dir: {}", quote(rel));
}

Status extractZip(const std::string& archivePath, const std::string& target, std::string_view stripPrefix) {
  return extract(archivePath, target, stripPrefix, Format::Zip);
}

Status extractTarGz(const std::string& archivePath, const std::string& target, std::string_view stripPrefix) {
  return extract(archivePath, target, stripPrefix, Format::TarGz);
}

Status unpack(const std::string& archivePath, const std::string& target, const Artifact& entry) {
  if (entry.Archive == "tgz") return extractTarGz(archivePath, target, entry.StripPrefix);
  if (entry.Archive == "zip") return extractZip(archivePath, target, entry.StripPrefix);
  return fail(ErrorKind::Invalid, "unsupported archive format {}", quote(entry.Archive));
}

}  // namespace qova::components
