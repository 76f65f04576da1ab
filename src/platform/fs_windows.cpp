// The no-follow file-system steps over Win32: every path element is opened
// with FILE_FLAG_OPEN_REPARSE_POINT (and FILE_FLAG_BACKUP_SEMANTICS, which a
// folder needs), so a symbolic link or junction is met as itself and refused
// or skipped. Folders on the way are held open without delete sharing while
// a descent goes on, so none of them can be swapped for a link meanwhile.
// Files are handed out as C runtime descriptors, as on POSIX. Windows keeps
// no permission bits: a mode without any write bit makes a read-only file,
// and a folder's access follows the access list it inherits.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/random.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/fs_common.h"
#include "platform/windows_util.h"

namespace qova::platform::fs {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A folder on the way of a descent may be read and written in, never renamed
// or removed while we hold it.
constexpr DWORD kShareKeep = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::unexpected<Error> winFail(std::string_view what, const std::string& path, DWORD code) {
  return std::unexpected(win::win_error(fmt::format("{} {}", what, path), code));
}

std::unexpected<Error> notFolder(std::string_view what, const std::string& path) {
  return fail(ErrorKind::NotFound, "{} {}: not a directory", what, path);
}

std::string joinRel(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a.back() == '/' || a.back() == '\\' ? a + b : a + "/" + b;
}

bool isLink(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool isDir(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Opens path itself (a link is opened as the link unless `follow`).
win::Handle openPath(const std::string& path, DWORD access, DWORD share, DWORD disposition, bool follow) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return win::Handle(::CreateFileW(win::widen(path).c_str(), access, share, nullptr, disposition, flags, nullptr));
}

Result<BY_HANDLE_FILE_INFORMATION> facts(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(h, &fi)) return winFail("stat", path, ::GetLastError());
  return fi;
}

// 100-nanosecond ticks since 1601 -> seconds and nanoseconds since 1970.
constexpr int64_t kEpochTicks = 116444736000000000LL;
void unixTime(const FILETIME& ft, int64_t* sec, int64_t* nsec) {
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kEpochTicks;
  *sec = ticks / 10000000;
  *nsec = (ticks % 10000000) * 100;
}

unsigned permOf(DWORD attrs) {
  if (isDir(attrs)) return 0755;
  return (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
}

void fillMeta(const BY_HANDLE_FILE_INFORMATION& fi, FileMeta* meta) {
  if (meta == nullptr) return;
  meta->size = static_cast<int64_t>(static_cast<uint64_t>(fi.nFileSizeHigh) << 32 | fi.nFileSizeLow);
  meta->perm = permOf(fi.dwFileAttributes);
  unixTime(fi.ftLastWriteTime, &meta->mtimeSec, &meta->mtimeNsec);
}

// Hands the handle over to a C runtime descriptor.
Result<File> toFile(win::Handle h, int flags, const std::string& path) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return winFail("open", path, ERROR_TOO_MANY_OPEN_FILES);
  h.release();
  return File(fd);
}

// Opens a regular file for reading; a link is refused unless `follow`.
Result<File> openRegularFile(const std::string& path, FileMeta* meta, bool follow) {
  auto h = openPath(path, GENERIC_READ, kShareAll, OPEN_EXISTING, follow);
  if (!h) return winFail("open", path, ::GetLastError());
  auto fi = facts(h.get(), path);
  if (!fi) return std::unexpected(fi.error());
  if (isLink(fi->dwFileAttributes) || isDir(fi->dwFileAttributes) || ::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return fail(ErrorKind::Invalid, "{}: not a regular file", path);
  }
  fillMeta(*fi, meta);
  return toFile(std::move(h), _O_RDONLY, path);
}

// The names in a folder (not "." or ".."), as the system lists them.
Result<std::vector<std::string>> namesIn(const std::string& dir) {
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileW(win::widen(joinRel(dir, "*")).c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return winFail("open", dir, ::GetLastError());
  std::vector<std::string> names;
  do {
    std::string name = win::narrow(fd.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(find, &fd));
  DWORD code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return winFail("read", dir, code);
  return names;
}

Status walkDir(const std::string& rel, const std::string& path, const std::function<Status(WalkedFile&)>& fn,
               bool folders) {
  auto names = namesIn(path);
  if (!names) return std::unexpected(names.error());
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    std::string childRel = joinRel(rel, name);
    std::string childPath = joinRel(path, name);
    auto h = openPath(childPath, GENERIC_READ, kShareKeep, OPEN_EXISTING, false);
    if (!h) return winFail("open", childPath, ::GetLastError());
    auto fi = facts(h.get(), childPath);
    if (!fi) return std::unexpected(fi.error());
    if (isLink(fi->dwFileAttributes)) continue;  // links are never packed
    if (isDir(fi->dwFileAttributes)) {
      // h stays open: the folder cannot be replaced while its content is read.
      if (folders) {
        WalkedFile folder{childRel, childPath, {}, {}, true};
        fillMeta(*fi, &folder.meta);
        folder.meta.size = 0;
        if (auto st = fn(folder); !st) return st;
      }
      if (auto w = walkDir(childRel, childPath, fn, folders); !w) return w;
      continue;
    }
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) continue;
    WalkedFile item{childRel, childPath, {}, {}};
    fillMeta(*fi, &item.meta);
    auto file = toFile(std::move(h), _O_RDONLY, childPath);
    if (!file) return std::unexpected(file.error());
    item.file = std::move(*file);
    if (auto st = fn(item); !st) return st;
  }
  return {};
}

// Opens (creating when missing) the folders of parts[0..n) below root,
// refusing a link; the handles stay open (and the folders in place) for as
// long as the returned list lives.
Result<std::vector<win::Handle>> holdDirsUnder(const std::string& root, const std::vector<std::string>& parts, size_t n,
                                               bool create) {
  std::vector<win::Handle> held;
  auto top = openPath(root, GENERIC_READ, kShareKeep, OPEN_EXISTING, true);
  if (!top) return winFail("open", root, ::GetLastError());
  held.push_back(std::move(top));
  std::string path = root;
  for (size_t i = 0; i < n; ++i) {
    path = joinRel(path, parts[i]);
    if (create && !::CreateDirectoryW(win::widen(path).c_str(), nullptr)) {
      DWORD code = ::GetLastError();
      if (code != ERROR_ALREADY_EXISTS) return winFail("mkdir", path, code);
    }
    auto h = openPath(path, GENERIC_READ, kShareKeep, OPEN_EXISTING, false);
    if (!h) return winFail("open", path, ::GetLastError());
    auto fi = facts(h.get(), path);
    if (!fi) return std::unexpected(fi.error());
    if (isLink(fi->dwFileAttributes)) return linkRefused(path);
    if (!isDir(fi->dwFileAttributes)) return notFolder("mkdir", path);
    held.push_back(std::move(h));
  }
  return held;
}

// Creates or truncates path for writing, refusing a link in its place.
Result<File> createFile(const std::string& path, unsigned mode, DWORD disposition) {
  DWORD attrs = ::GetFileAttributesW(win::widen(path).c_str());  // the link's own, not its target's
  if (attrs != INVALID_FILE_ATTRIBUTES && isLink(attrs)) {
    if (disposition == CREATE_NEW) return winFail("create", path, ERROR_FILE_EXISTS);
    return linkRefused(path);
  }
  auto h = openPath(path, GENERIC_READ | GENERIC_WRITE, kShareAll, disposition, false);
  if (!h) return winFail(disposition == CREATE_NEW ? "create" : "open", path, ::GetLastError());
  auto fi = facts(h.get(), path);
  if (!fi) return std::unexpected(fi.error());
  if (isLink(fi->dwFileAttributes)) return linkRefused(path);
  if (isDir(fi->dwFileAttributes) || ::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return fail(ErrorKind::Invalid, "{}: not a regular file", path);
  }
  if (!::SetEndOfFile(h.get())) return winFail("open", path, ::GetLastError());
  // Read-only once closed when the mode leaves no one a write bit; the open
  // handle keeps its write access.
  DWORD want = (mode & 0222) ? (fi->dwFileAttributes & ~FILE_ATTRIBUTE_READONLY)
                             : (fi->dwFileAttributes | FILE_ATTRIBUTE_READONLY);
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = want == 0 ? FILE_ATTRIBUTE_NORMAL : want;
  if (!::SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic)) {
    return winFail("chmod", path, ::GetLastError());
  }
  return toFile(std::move(h), _O_RDWR, path);
}

PathInfo toInfo(const BY_HANDLE_FILE_INFORMATION& fi) {
  PathInfo i;
  i.link = isLink(fi.dwFileAttributes);
  i.dir = !i.link && isDir(fi.dwFileAttributes);
  i.regular = !i.link && !i.dir;
  i.size = static_cast<int64_t>(static_cast<uint64_t>(fi.nFileSizeHigh) << 32 | fi.nFileSizeLow);
  int64_t sec = 0, nsec = 0;
  unixTime(fi.ftLastWriteTime, &sec, &nsec);
  i.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
  i.ctime = i.mtime;
  i.device = fi.dwVolumeSerialNumber;
  i.inode = static_cast<uint64_t>(fi.nFileIndexHigh) << 32 | fi.nFileIndexLow;
  i.uid = 0;  // no numeric owners here: every file counts as the service's own
  i.perm = permOf(fi.dwFileAttributes);
  return i;
}

Result<PathInfo> pathFacts(const std::string& path, bool follow, std::string_view what) {
  auto h = openPath(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, follow);
  if (!h) return winFail(what, path, ::GetLastError());
  auto fi = facts(h.get(), path);
  if (!fi) return std::unexpected(fi.error());
  return toInfo(*fi);
}

}  // namespace

int closeDescriptor(int fd) { return ::_close(fd); }

Status walkFiles(const std::string& root, const std::function<Status(WalkedFile&)>& fn) {
  auto top = openPath(root, GENERIC_READ, kShareKeep, OPEN_EXISTING, true);
  if (!top) return winFail("open", root, ::GetLastError());
  return walkDir("", root, fn, false);
}

Status walkTree(const std::string& root, const std::function<Status(WalkedFile&)>& fn) {
  auto top = openPath(root, GENERIC_READ, kShareKeep, OPEN_EXISTING, true);
  if (!top) return winFail("open", root, ::GetLastError());
  auto fi = facts(top.get(), root);
  if (!fi) return std::unexpected(fi.error());
  WalkedFile folder{"", root, {}, {}, true};
  fillMeta(*fi, &folder.meta);
  folder.meta.size = 0;
  if (auto st = fn(folder); !st) return st;
  return walkDir("", root, fn, true);
}

// Windows has no descriptor-relative opens here: the folder is walked by
// its path, as it is held open by the caller and cannot be replaced.
Status walkTreeAt(int, const std::string& rootPath, const std::function<Status(WalkedFile&)>& fn) {
  return walkTree(rootPath, fn);
}

Result<File> openRegular(const std::string& path, FileMeta* meta) { return openRegularFile(path, meta, false); }

Result<File> openRegularFollow(const std::string& path, FileMeta* meta) { return openRegularFile(path, meta, true); }

Result<File> createUnder(const std::string& root, const std::string& rel, unsigned mode) {
  auto parts = splitRel(rel);
  if (parts.empty()) return fail(ErrorKind::Invalid, "create {}: no file name", joinRel(root, rel));
  auto held = holdDirsUnder(root, parts, parts.size() - 1, true);
  if (!held) return std::unexpected(held.error());
  return createFile(joinRel(root, rel), mode, OPEN_ALWAYS);
}

Status makeDirsUnder(const std::string& root, const std::string& rel) {
  auto parts = splitRel(rel);
  auto held = holdDirsUnder(root, parts, parts.size(), true);
  if (!held) return std::unexpected(held.error());
  return {};
}

Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = randomHexChars(6);
    if (!suffix) return std::unexpected(suffix.error());
    std::string path = joinRel(parent, prefix + *suffix);
    if (::CreateDirectoryW(win::widen(path).c_str(), nullptr)) return path;
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return winFail("mkdir", path, code);
  }
  return winFail("mkdir", joinRel(parent, prefix + "XXXXXX"), ERROR_ALREADY_EXISTS);
}

Status ensurePrivateDir(const std::string& dir, unsigned /*mode: see the top of this file*/) {
  std::error_code ec;
  auto parent = std::filesystem::path(win::widen(dir)).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ErrorKind::Other, "mkdir {}: {}", win::narrow(parent.wstring()), ec.message());
  }
  if (!::CreateDirectoryW(win::widen(dir).c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return winFail("mkdir", dir, code);
  }
  DWORD attrs = ::GetFileAttributesW(win::widen(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return winFail("lstat", dir, ::GetLastError());
  if (isLink(attrs)) return linkRefused(dir);
  if (!isDir(attrs)) return notFolder("mkdir", dir);
  return {};
}

Result<File> createExclusive(const std::string& path, unsigned mode) { return createFile(path, mode, CREATE_NEW); }

Status touchPrivate(const std::string& path, unsigned mode) {
  auto f = createFile(path, mode, OPEN_ALWAYS);
  if (!f) return std::unexpected(f.error());
  return f->close(path);
}

Status renameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return winFail("rename", from, ::GetLastError());
  }
  return {};
}

Result<PathInfo> lstatPath(const std::string& path) { return pathFacts(path, false, "lstat"); }

Result<PathInfo> statPath(const std::string& path) { return pathFacts(path, true, "stat"); }

Result<std::vector<std::string>> listNames(const std::string& dir) { return namesIn(dir); }

uint32_t currentUid() { return 0; }

Status removeFile(const std::string& path) {
  if (!::DeleteFileW(win::widen(path).c_str())) return winFail("remove", path, ::GetLastError());
  return {};
}

Result<File> openForRead(const std::string& path) {
  auto h = openPath(path, GENERIC_READ, kShareAll, OPEN_EXISTING, true);
  if (!h) return winFail("open", path, ::GetLastError());
  return toFile(std::move(h), _O_RDONLY, path);
}

Status rewind(int fd, const std::string& path) {
  if (::_lseeki64(fd, 0, SEEK_SET) < 0) return fail(sysError(fmt::format("seek {}", path), errno));
  return {};
}

Result<uint64_t> freeSpace(const std::string& path) {
  ULARGE_INTEGER avail{};
  if (!::GetDiskFreeSpaceExW(win::widen(path).c_str(), &avail, nullptr, nullptr)) {
    return winFail("statvfs", path, ::GetLastError());
  }
  return static_cast<uint64_t>(avail.QuadPart);
}

Result<Space> spaceOf(const std::string& path) {
  ULARGE_INTEGER avail{};
  ULARGE_INTEGER total{};
  if (!::GetDiskFreeSpaceExW(win::widen(path).c_str(), &avail, &total, nullptr)) {
    return winFail("statvfs", path, ::GetLastError());
  }
  return Space{.available = static_cast<uint64_t>(avail.QuadPart), .total = static_cast<uint64_t>(total.QuadPart)};
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(win::widen(path)), ec);  // removes links, not their targets
}

Status makeDirs(const std::string& dir, unsigned mode) {
  DWORD attrs = ::GetFileAttributesW(win::widen(dir).c_str());  // a link's own attributes
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (isDir(attrs) && !isLink(attrs)) return {};
    return notFolder("mkdir", dir);
  }
  auto slash = dir.find_last_of("/\\");
  // Stops above "C:" and at the top of a "/" path.
  if (slash != std::string::npos && slash > 0 && dir[slash - 1] != ':') {
    if (auto up = makeDirs(dir.substr(0, slash), mode); !up) return up;
  }
  if (!::CreateDirectoryW(win::widen(dir).c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return winFail("mkdir", dir, code);
  }
  return {};
}

Status writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, size_t{1} << 30));
    int w = ::_write(fd, data, chunk);
    if (w < 0) return std::unexpected(sysError(fmt::format("write {}", path), errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<size_t> readSome(int fd, char* data, size_t n, const std::string& path) {
  unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, size_t{1} << 30));
  int r = ::_read(fd, data, chunk);
  if (r < 0) return std::unexpected(sysError(fmt::format("read {}", path), errno));
  return static_cast<size_t>(r);
}

}  // namespace qova::platform::fs
