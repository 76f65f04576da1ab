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
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, WriteOptions opts = {});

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
  const std::string& tempPath() const { return tmp_; }

 private:
  friend Result<StagedFile> stageFile(const std::filesystem::path&, std::string_view, WriteOptions);
  StagedFile(std::string tmp, std::string target, WriteOptions opts)
      : tmp_(std::move(tmp)), target_(std::move(target)), opts_(opts) {}
  std::string tmp_, target_;
  WriteOptions opts_;
};
// REQUIRES: the parent folder exists. Writes `data` to a new temporary file
// in the target's folder (synced when opts.durable).
Result<StagedFile> stageFile(const std::filesystem::path& path, std::string_view data, WriteOptions opts = {});

// Reads a whole file. A missing file is ErrorKind::NotFound
// ("open <path>: no such file or directory").
Result<std::string> readFile(const std::filesystem::path& path);
// Reads at most `limit` bytes; more is an error "<path>: larger than N bytes".
Result<std::string> readFileLimited(const std::filesystem::path& path, size_t limit);

// Removes the temporary files that writeFileAtomic leaves behind only when
// the process dies between creating and renaming them (".<name>.tmp-XXXXXX"
// in the target's folder), so they cannot pile up across crashes. Other
// files are never touched. REQUIRES: nothing else writes atomically into
// `dir` meanwhile (call it at start). Returns the names removed; a missing
// folder has none.
std::vector<std::string> removeStaleTempFiles(const std::filesystem::path& dir);

// Creates a new empty file beside `path` (mode 0600, closed on exec), named
// ".<file name><infix>" and six random characters; `tmp` gets that name.
// Returns the descriptor, or -1 with errno set. The writes above use the
// infix ".tmp-", which removeStaleTempFiles looks for.
int createTempBeside(const std::filesystem::path& path, std::string_view infix, std::string& tmp);

// Creates dir with its missing parents and sets dir itself to 0755, also
// when it existed: for folders that servers running under other accounts
// must go through (nginx reading the ACME challenge files, Apache its
// runtime folder). Errors: "mkdir <dir>: <why>", "chmod <dir>: <why>".
Status makeOpenDir(const std::string& dir);

// fsync of a folder, so a rename inside it is on disk.
Status syncDir(const std::filesystem::path& dir);

// Lexical cleaning of a path with the given separator: collapses doubled
// separators, removes "." and resolves ".." against earlier elements
// ("a/b/../c" -> "a/c", "" -> ".", "/.." -> "/").
std::string cleanPath(std::string_view path, char sep = '/');

}  // namespace qova
