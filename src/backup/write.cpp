// Writing one archive: a gzip stream at the default level around a tar
// stream (ustar headers, PAX extended headers only where ustar cannot hold
// a name, a size or an owner's name). File content is streamed, never held
// whole. Each entry carries its owner's and group's names, so a restore can
// give a site's files back to the accounts that serve them.
#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <optional>

#include "backup/backup.h"
#include "base/file.h"
#include "base/text.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/locale.h"

namespace qova::backup {
namespace {

constexpr size_t kCopyBlock = 256 * 1024;

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::unexpected<Error> archiveFailure(archive* a, std::string_view what) {
  const char* why = archive_error_string(a);
  return fail("{}: {}", what, why != nullptr ? why : "archive write failed");
}

class Writer {
 public:
  Writer(archive* a, std::string archivePath) : a_(a), archivePath_(std::move(archivePath)) {}

  // One folder under one entry name (with a trailing "/"): type, permission
  // bits, modification time, owner and group.
  Status addFolder(const std::string& entryName, const platform::fs::FileMeta& meta) {
    std::unique_ptr<archive_entry, EntryFree> e(header(entryName + "/", AE_IFDIR, meta));
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return archiveFailure(a_, entryName);
    return {};
  }

  // One regular file under one entry name: the header from the file's own
  // metadata (type, permission bits, size, modification time rounded to
  // the second, owner and group with their names), then its content.
  Status addFile(const std::string& entryName, platform::fs::File& file, const platform::fs::FileMeta& meta,
                 const std::string& path) {
    std::unique_ptr<archive_entry, EntryFree> e(header(entryName, AE_IFREG, meta));
    archive_entry_set_size(e.get(), meta.size);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return archiveFailure(a_, entryName);

    if (buf_.empty()) buf_.resize(kCopyBlock);
    int64_t left = meta.size;
    for (;;) {
      auto n = platform::fs::readSome(file.fd(), buf_.data(), buf_.size(), path);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (static_cast<int64_t>(*n) > left) return fail("{}: file grew while it was archived", path);
      if (archive_write_data(a_, buf_.data(), *n) < 0) return archiveFailure(a_, entryName);
      left -= static_cast<int64_t>(*n);
    }
    if (left != 0) return fail("{}: file shrank while it was archived", path);
    return {};
  }

  Status addSource(const Source& src) {
    auto walk = [&](platform::fs::WalkedFile& item) -> Status {
      std::string name = item.rel.empty() ? cleanPath(src.Arcname) : cleanPath(src.Arcname + "/" + item.rel);
      if (item.folder) return addFolder(name, item.meta);
      return addFile(name, item.file, item.meta, item.path);
    };
    if (src.folder >= 0) return platform::fs::walkTreeAt(src.folder, src.Path, walk);
    auto info = platform::fs::statPath(src.Path);
    if (!info) return {};  // a missing or unreadable input contributes nothing
    if (!info->dir) {
      platform::fs::FileMeta meta;
      auto f = platform::fs::openRegularFollow(src.Path, &meta);
      if (!f) return {};  // not a regular file: nothing this system would read back
      return addFile(src.Arcname, *f, meta, src.Path);
    }
    return platform::fs::walkTree(src.Path, walk);
  }

 private:
  archive_entry* header(const std::string& entryName, unsigned type, const platform::fs::FileMeta& meta) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, entryName.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, meta.perm & 0777);
    int64_t sec = meta.mtimeSec + (meta.mtimeNsec >= 500000000 ? 1 : 0);
    archive_entry_set_mtime(e, sec, 0);
    archive_entry_set_uid(e, meta.uid);
    archive_entry_set_gid(e, meta.gid);
    if (const auto& user = names(users_, meta.uid, platform::accountName)) {
      archive_entry_set_uname_utf8(e, user->c_str());
    }
    if (const auto& group = names(groups_, meta.gid, platform::groupName)) {
      archive_entry_set_gname_utf8(e, group->c_str());
    }
    return e;
  }

  using NameCache = std::map<uint32_t, std::optional<std::string>>;
  // An id's name, looked up once per archive.
  static const std::optional<std::string>& names(NameCache& cache, uint32_t id,
                                                 std::optional<std::string> (*lookup)(int64_t)) {
    auto it = cache.find(id);
    if (it == cache.end()) it = cache.emplace(id, lookup(id)).first;
    return it->second;
  }

  archive* a_;
  std::string archivePath_;
  std::vector<char> buf_;
  NameCache users_, groups_;
};

}  // namespace

Result<std::string> Manager::Write(const std::string& name, const std::vector<Source>& sources) const {
  if (auto st = platform::fs::ensurePrivateDir(Dir, kDirMode); !st) return std::unexpected(st.error());
  std::string finalPath = Dir + "/" + name;
  std::string partPath = finalPath + std::string(kPartSuffix);
  auto file = platform::fs::createExclusive(partPath, kFileMode);
  if (!file) return std::unexpected(file.error());

  platform::Utf8CType utf8;
  std::unique_ptr<archive, WriterFree> a(archive_write_new());
  if (!a) {
    (void)platform::fs::removeFile(partPath);
    return fail("write {}: libarchive could not be initialised", name);
  }
  auto abandon = [&](Error err) -> Result<std::string> {
    a.reset();
    (void)file->close(partPath);
    (void)platform::fs::removeFile(partPath);
    return std::unexpected(std::move(err));
  };
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // No padding of the last block: the stream ends with the tar end blocks.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), file->fd()) != ARCHIVE_OK) {
    return abandon(archiveFailure(a.get(), "write " + name).error());
  }
  Writer w(a.get(), finalPath);
  for (const auto& src : sources) {
    if (auto st = w.addSource(src); !st) return abandon(st.error());
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return abandon(archiveFailure(a.get(), "write " + name).error());
  a.reset();
  if (auto st = file->close(partPath); !st) {
    (void)platform::fs::removeFile(partPath);
    return std::unexpected(st.error());
  }
  if (auto st = platform::fs::renameFile(partPath, finalPath); !st) {
    (void)platform::fs::removeFile(partPath);
    return std::unexpected(st.error());
  }
  return finalPath;
}

}  // namespace qova::backup
