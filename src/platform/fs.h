// The file-system steps of the whole program, none of which follows a
// symbolic link where a link could be planted: the daemon runs as root, and
// a site root, a component folder or a restore destination may hold links
// put there by whoever writes into it. Reading packs regular files only;
// writing descends folder by folder with no-follow opens, so a link
// anywhere below the given root is refused, never used. Modes are POSIX
// permission bits (Windows keeps only what maps onto its attributes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qova::platform::fs {

// An open file descriptor, closed on destruction (a C runtime descriptor
// on Windows too, so libarchive and read/write take it everywhere).
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now; the close error ("close <path>: <why>"), if any.
  Status close(const std::string& path);

 private:
  int fd_ = -1;
};

// What the archive writer needs of a file it is about to pack, read from
// the open file itself.
struct FileMeta {
  int64_t size = 0;
  unsigned perm = 0;      // permission bits
  uint32_t uid = 0;       // owner
  uint32_t gid = 0;       // group
  int64_t mtimeSec = 0;   // modification time, seconds ...
  int64_t mtimeNsec = 0;  // ... and nanoseconds
};

// One regular file met by walkFiles, already open for reading, or (from
// walkTree only) one folder, whose `file` is not open.
struct WalkedFile {
  std::string rel;   // path below root, "/" separators; "" for root itself
  std::string path;  // root joined with rel
  File file;
  FileMeta meta;
  bool folder = false;
};

// Calls fn for every regular file below root, walking folders in byte order
// of their names (a folder's content comes right after it, as a lexical
// walk does) and never following a link: each file is opened relative to
// its folder with no-follow, so nothing can be swapped in between. Links,
// devices, sockets and FIFOs are skipped. An unreadable folder or file ends
// the walk with "open <path>: <why>"; fn's failure ends it unchanged. root
// itself may be reached through a link.
Status walkFiles(const std::string& root, const std::function<Status(WalkedFile&)>& fn);

// walkFiles that also calls fn for every folder, root itself first (rel
// ""), each folder before its content; a folder's meta has no size.
Status walkTree(const std::string& root, const std::function<Status(WalkedFile&)>& fn);
// walkTree beneath a folder that is already open (dirfd stays open and is
// not moved); rootPath only names things in messages.
Status walkTreeAt(int dirfd, const std::string& rootPath, const std::function<Status(WalkedFile&)>& fn);

// Opens a file for reading, refusing a link (the last path element) and
// anything that is not a regular file; fills meta from the open file.
// Errors: "open <path>: <why>", "<path>: not a regular file" (Invalid).
Result<File> openRegular(const std::string& path, FileMeta* meta);

// Creates root/rel for writing (truncated) with exactly `mode`, creating
// missing folders below root with 0755 on the way. No element below root
// may be a link: "refusing to write through symbolic link <path>"
// (Permission). root must exist; it may itself be reached through a link.
// `rel` uses "/" and is already checked to stay below root.
Result<File> createUnder(const std::string& root, const std::string& rel, unsigned mode);

// Creates the folder root/rel and its missing parents below root (0755),
// with the same link rule as createUnder.
Status makeDirsUnder(const std::string& root, const std::string& rel);

// A new folder of our own: parent/<prefix><unique suffix>, mode 0700.
Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix);

// Creates dir with its parents; dir itself gets exactly `mode`, also when
// it existed already (a folder of secrets is tightened on every use). A
// link in dir's place is refused.
Status ensurePrivateDir(const std::string& dir, unsigned mode);

// Creates a new file with exactly `mode`; an existing name (or a link
// there) is refused. Errors: "create <path>: <why>".
Result<File> createExclusive(const std::string& path, unsigned mode);

// Opens a file for reading, following links (for a top-level input the
// caller named itself); anything but a regular file is refused.
Result<File> openRegularFollow(const std::string& path, FileMeta* meta);

// Creates or truncates a file with exactly `mode`, refusing a link.
Status touchPrivate(const std::string& path, unsigned mode);

// Renames within one folder. Errors: "rename <from>: <why>".
Status renameFile(const std::string& from, const std::string& to);

// The facts of one path, as lstat (no follow) or stat (follow) give them.
struct PathInfo {
  bool dir = false;
  bool regular = false;
  bool link = false;
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime;
  // The last change of content or metadata (POSIX ctime; the write time on
  // Windows), which a rewrite that restores the modification time still moves.
  std::chrono::system_clock::time_point ctime;
  // Device and inode (volume serial and file index on Windows): a file
  // replaced under the same path has other ones.
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t uid = 0;
  unsigned perm = 0;
};
// A missing path is NotFound ("lstat <path>: no such file or directory").
Result<PathInfo> lstatPath(const std::string& path);
Result<PathInfo> statPath(const std::string& path);

// The names in a folder (not "." or ".."), unsorted. A missing folder is
// NotFound ("open <dir>: ...").
Result<std::vector<std::string>> listNames(const std::string& dir);

// The effective user id of this process.
uint32_t currentUid();

// Removes one file (not a folder). Errors: "remove <path>: <why>".
Status removeFile(const std::string& path);

// Opens a file for reading (following links) and keeps it open: the
// archive stays readable under this handle even if its name is removed.
Result<File> openForRead(const std::string& path);

// Moves an open file's offset back to its start, so it can be read again.
// Errors: "seek <path>: <why>".
Status rewind(int fd, const std::string& path);

// The bytes an unprivileged writer may still use on the file system that
// holds `path` (which must exist). Errors: "statvfs <path>: <why>".
Result<uint64_t> freeSpace(const std::string& path);

// The size of the file system that holds `path` and the bytes an
// unprivileged writer may still use there. Errors as freeSpace's.
struct Space {
  uint64_t available = 0;
  uint64_t total = 0;
};
Result<Space> spaceOf(const std::string& path);

// Removes a file or a whole tree without following links; errors ignored.
void removeTree(const std::string& path);

// The folder part of a "/"-separated path ("." for a bare name, "/" for a
// top-level one).
std::string parentDir(const std::string& path);

// Creates dir and its missing parents, each new one with exactly `mode`. An
// existing folder is fine; anything else in the way (a file, or a link even
// to a folder) is "mkdir <path>: not a directory" for that element, so
// nothing is ever created through a link. Only the elements from the
// nearest existing one down are looked at.
Status makeDirs(const std::string& dir, unsigned mode);

// Writes all bytes to fd. Errors: "write <path>: <why>".
Status writeAll(int fd, const char* data, size_t n, const std::string& path);

// Reads up to n bytes; 0 at the end. Errors: "read <path>: <why>".
Result<size_t> readSome(int fd, char* data, size_t n, const std::string& path);

}  // namespace qova::platform::fs
