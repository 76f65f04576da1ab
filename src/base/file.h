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
#include <vector>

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

// Reads a whole file. A missing file is ErrorKind::NotFound
// ("open <path>: no such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);
// Reads at most `limit` bytes; more is an error "<path>: larger than N bytes".
Result<std::string> read_file_limited(const std::filesystem::path& path, size_t limit);

// Removes the temporary files that write_file_atomic leaves behind only when
// the process dies between creating and renaming them (".<name>.tmp-XXXXXX"
// in the target's folder), so they cannot pile up across crashes. Other
// files are never touched. REQUIRES: nothing else writes atomically into
// `dir` meanwhile (call it at start). Returns the names removed; a missing
// folder has none.
std::vector<std::string> remove_stale_temp_files(const std::filesystem::path& dir);

// fsync of a folder, so a rename inside it is on disk.
Status sync_dir(const std::filesystem::path& dir);

// Lexical cleaning of a path with the given separator: collapses doubled
// separators, removes "." and resolves ".." against earlier elements
// ("a/b/../c" -> "a/c", "" -> ".", "/.." -> "/").
std::string clean_path(std::string_view path, char sep = '/');

}  // namespace qova
