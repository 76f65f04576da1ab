// Files written so that a reader never sees half of them: a temporary file in
// the target folder, then a rename over the target. The temporary file is
// removed on every failure path. Durable writes (configuration, secrets,
// markers, state) also reach the disk before and after the rename, so a power
// cut leaves either the old or the new file, never an empty one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qova {

struct WriteOptions {
  // Mode of the written file. Atomic writes keep the temporary file's 0600
  // unless told otherwise.
  mode_t mode = 0600;
  // fsync the file before the rename and the folder after it.
  bool durable = false;
};

// REQUIRES: the parent folder exists.
// On failure the target is unchanged and no temporary file is left behind.
// Errors read "write <path>: <cause>" style texts from the failing step.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, WriteOptions opts = {});

// A file written beside its target but not yet in place, for replacing two
// files together: stage both, then commit both, so a failure while writing
// leaves the old pair. The temporary file has mode 0600 from creation until
// commit gives it opts.mode; destruction without commit removes it.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();
  // Renames the temporary file over the target ("rename <tmp> <path>: ...").
  Status commit();
  const std::string& temp_path() const { return tmp_; }

 private:
  friend Result<StagedFile> stage_file(const std::filesystem::path&, std::string_view, WriteOptions);
  StagedFile(std::string tmp, std::string target, WriteOptions opts) : tmp_(std::move(tmp)), target_(std::move(target)), opts_(opts) {}
  std::string tmp_, target_;
  WriteOptions opts_;
};
// REQUIRES: the parent folder exists. Writes `data` to a new temporary file
// in the target's folder (synced when opts.durable).
Result<StagedFile> stage_file(const std::filesystem::path& path, std::string_view data, WriteOptions opts = {});

// Reads a whole file. A missing file is ErrorKind::NotFound
// ("open <path>: no such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);
// Reads at most `limit` bytes; more is an error "<path>: larger than N bytes".
Result<std::string> read_file_limited(const std::filesystem::path& path, size_t limit);

// fsync of a folder, so a rename inside it is on disk.
Status sync_dir(const std::filesystem::path& dir);

// Lexical cleaning of a path with the given separator: collapses doubled
// separators, removes "." and resolves ".." against earlier elements
// ("a/b/../c" -> "a/c", "" -> ".", "/.." -> "/").
std::string clean_path(std::string_view path, char sep = '/');

}  // namespace qova
