// Rewriting a system file that other programs read at any moment and that
// other writers may change too (the hosts file): an advisory lock shared by
// every writer that asks for it, and a replacement that a reader sees either
// whole or not at all. The file's mode and owner survive the rewrite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace qova::platform {

// An advisory lock on one file, held until the object is destroyed. It only
// keeps out writers that take the same lock; readers are never blocked.
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Opens `path` and waits for the lock. With `create`, a missing file is
  // created empty (mode 0644) first; without it a missing file is NotFound.
  // When another holder replaced the file while we waited, the lock is taken
  // again on the file the path now names, so holding the lock always means
  // holding it on the current file. Errors: the open's or the lock's
  // ("open <path>: permission denied").
  static Result<FileLock> acquire(const std::filesystem::path& path, Mode mode, bool create);

  // Takes the exclusive lock on `path` (created with mode 0644 when missing)
  // without waiting and writes `note` into the file, so that a process that
  // finds it taken can tell who holds it. The kernel drops the lock when the
  // holder dies, however it ends. When another holder has it, the error is
  // ErrorKind::Exists and `heldBy` (when given) gets the holder's note.
  static Result<FileLock> tryExclusive(const std::filesystem::path& path, std::string_view note, std::string* heldBy);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  void release();
  intptr_t handle_ = -1;
};

// How replaceFile put the new content in place.
enum class ReplaceMethod {
  Renamed,  // a complete new file was renamed over the old one
  InPlace,  // the old file was overwritten (see replaceFile)
};

// Replaces the content of `path` with `data`. The new content goes to a
// temporary file in the same folder, with the old file's mode and owner
// (`new_mode` for a file that does not exist yet), is flushed to disk and
// renamed over the path, so a crash leaves the old or the new file, never a
// truncated one. Where the path cannot be renamed over (a file bind-mounted
// into place, as containers do with /etc/hosts), or no temporary file can be
// made beside it, or the owner cannot be kept, the file is overwritten in
// place and cut to the new length afterwards; that form is not crash-safe,
// which the returned method tells. Errors: the failing step's
// ("open /etc/hosts: permission denied"); the temporary file never stays.
Result<ReplaceMethod> replaceFile(const std::filesystem::path& path, std::string_view data, int newMode);

}  // namespace qova::platform
