// Reading files that other programs keep writing (the servers' logs): a
// read-only handle that answers the file's identity and size and reads at
// an offset, so a reader can follow a file across truncation and rotation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qova::platform {

// What names one file while it exists, whatever its path: device and inode
// on POSIX, volume serial and file index on Windows. A file renamed away
// and replaced by a new one under the same path has a new identity.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  FileIdentity identity;
  uint64_t size = 0;
};

struct ReadFileOptions {
  // A symbolic link (or reparse point) as the last path element is refused
  // instead of followed.
  bool noFollow = false;
  // Anything but a regular file is refused ("<path>: not a regular file"),
  // and opening never waits (a FIFO does not block the caller).
  bool regularOnly = false;
};

// A file opened for reading only; closed when the object goes.
class ReadOnlyFile {
 public:
  // Errors: "open <path>: <system text>" with the kind of the cause
  // (NotFound for a missing file), or "open <path>: not a regular file"
  // (Invalid) under regularOnly.
  static Result<ReadOnlyFile> open(const std::string& path, ReadFileOptions options = {});

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // Identity and current size of the open file.
  Result<FileInfo> info() const;
  // Up to `max` bytes starting at `offset` into `out` (replacing its
  // content, reusing its storage); fewer only where the file ends. On an
  // error `out` holds what was read before it.
  Status readAt(uint64_t offset, size_t max, std::string& out) const;

 private:
  ReadOnlyFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void close();

  intptr_t handle_ = -1;
  std::string path_;
};

// Tells a follower of the files in one folder when any of them may have
// changed (written, created, renamed, removed), so that it can sleep while
// nothing is written. POSIX: inotify; elsewhere every wait is a plain sleep
// of its limit that answers "changed".
class FolderWatch {
 public:
  // Errors: "watch <dir>: <system text>".
  static Result<FolderWatch> open(const std::string& dir);

  FolderWatch(FolderWatch&& other) noexcept;
  FolderWatch& operator=(FolderWatch&& other) noexcept;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();

  // Blocks until something in the folder changed since the previous wait
  // returned, `limit` passed, or ctx is cancelled. True when it changed (or
  // may have: the kernel's queue overflowed); false on the limit or the end
  // of ctx.
  bool wait(const Context& ctx, std::chrono::milliseconds limit);

 private:
  explicit FolderWatch(intptr_t handle) : handle_(handle) {}
  void close();

  intptr_t handle_ = -1;
};

}  // namespace qova::platform
