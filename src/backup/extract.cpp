// Unpacking an archive into a folder. Entry names come from the archive and
// are not trusted: each is checked to stay below the target before anything
// is written, and files are created folder by folder without following a
// link, so neither a crafted name nor a link already in the target leads
// outside it.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "backup/archive_read.h"
#include "backup/backup.h"
#include "base/file.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/locale.h"

namespace qova::backup {
namespace {

constexpr size_t kCopyBlock = 256 * 1024;

std::unexpected<Error> escapes(std::string_view name) {
  return fail(ErrorKind::Invalid, "archive entry escapes target dir: {}", quote(name));
}

bool isAbsolute(std::string_view name) {
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return true;
  // A drive letter ("C:...") means the same on Windows.
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

Status writeData(archive* a, platform::fs::File& out, const std::string& path, std::vector<char>& buf) {
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return archiveFailure(a);
    if (auto st = platform::fs::writeAll(out.fd(), buf.data(), static_cast<size_t>(n), path); !st) return st;
  }
  return {};
}

// What extraction makes of an entry: a folder, a file, or nothing.
enum class Unpacked { Folder, File, Nothing };

Unpacked unpackedAs(archive_entry* entry, std::string_view name) {
  mode_t type = archive_entry_filetype(entry);
  bool hardlink = archive_entry_hardlink(entry) != nullptr;
  if (type == AE_IFDIR || (type == AE_IFREG && !hardlink && (name.ends_with("/") || name.ends_with("\\")))) {
    return Unpacked::Folder;
  }
  if (type != AE_IFREG || hardlink) return Unpacked::Nothing;  // links, devices and FIFOs are never created
  return Unpacked::File;
}

Result<ArchiveReader> openReader(int fd) {
  auto reader = newArchiveReader();
  if (!reader) return std::unexpected(reader.error());
  archive* a = reader->get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) return archiveFailure(a);
  return reader;
}

}  // namespace

Result<uint64_t> unpackedSize(int fd, const std::string& archivePath, std::string_view under, uint64_t* underBytes) {
  platform::Utf8CType utf8;
  uint64_t total = 0;
  uint64_t share = 0;
  {
    auto reader = openReader(fd);
    if (!reader) return std::unexpected(reader.error());
    archive* a = reader->get();
    for (;;) {
      auto header = nextHeader(a, "archive");
      if (!header) return std::unexpected(header.error());
      if (header->entry == nullptr) break;
      if (unpackedAs(header->entry, header->name) != Unpacked::File) continue;
      // The size the entry unpacks to: a sparse entry counts whole.
      la_int64_t size = archive_entry_size(header->entry);
      if (size <= 0) continue;
      auto bytes = static_cast<uint64_t>(size);
      total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
      if (!under.empty() && header->name.starts_with(under)) {
        share = bytes > UINT64_MAX - share ? UINT64_MAX : share + bytes;
      }
    }
  }
  if (underBytes != nullptr) *underBytes = share;
  if (auto st = platform::fs::rewind(fd, archivePath); !st) return std::unexpected(st.error());
  return total;
}

Result<std::string> safeJoin(const std::string& target, std::string_view name) {
  if (isAbsolute(name)) return escapes(name);
  std::string rel = replaceAll(std::string(name), "\\", "/");
  std::string joined = cleanPath(target + "/" + rel);
  std::string inside = target == "/" ? target : target + "/";
  if (joined == target || joined.compare(0, inside.size(), inside) == 0) return joined;
  return escapes(name);
}

namespace {
// What the entry says of itself; names only where the archive holds them.
Archived archivedOf(archive_entry* entry, bool folder) {
  Archived out;
  out.perm = archive_entry_perm(entry) & 07777;
  out.folder = folder;
  if (const char* u = archive_entry_uname_utf8(entry)) out.owner = u;
  if (const char* g = archive_entry_gname_utf8(entry)) out.group = g;
  return out;
}
}  // namespace

Status extractFd(int fd, const std::string& archivePath, const std::string& target, ArchivedEntries* entries) {
  platform::Utf8CType utf8;
  auto reader = openReader(fd);
  if (!reader) return std::unexpected(reader.error());
  archive* a = reader->get();
  (void)archivePath;

  std::vector<char> buf(kCopyBlock);
  for (;;) {
    auto header = nextHeader(a, "archive");
    if (!header) return std::unexpected(header.error());
    if (header->entry == nullptr) return {};
    archive_entry* entry = header->entry;
    std::string_view name = header->name;
    auto path = safeJoin(target, name);
    if (!path) return std::unexpected(path.error());
    std::string rel = *path == target ? std::string() : path->substr(target.size() + (target == "/" ? 0 : 1));

    Unpacked kind = unpackedAs(entry, name);
    if (kind == Unpacked::Folder) {
      if (auto st = platform::fs::makeDirsUnder(target, rel); !st) return st;
      if (entries != nullptr && !rel.empty()) (*entries)[rel] = archivedOf(entry, true);
      continue;
    }
    if (kind == Unpacked::Nothing) continue;
    auto out = platform::fs::createUnder(target, rel, kFileMode);
    if (!out) return std::unexpected(out.error());
    auto st = writeData(a, *out, *path, buf);
    (void)out->close(*path);
    if (!st) return st;
    if (entries != nullptr) (*entries)[rel] = archivedOf(entry, false);
  }
}

Status Extract(const std::string& archivePath, const std::string& target) {
  auto f = platform::fs::openForRead(archivePath);
  if (!f) return std::unexpected(f.error());
  return extractFd(f->fd(), archivePath, target);
}

}  // namespace qova::backup
