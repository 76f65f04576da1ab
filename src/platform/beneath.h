// Work beneath an opened folder, for the daemon running as root inside
// folders another account can change (site roots, app folders, restore
// targets): whoever can write there can swap any name for a link at any
// moment, so nothing here is ever done by path. Whatever the web account
// can change is under an attacker's control: hosted code runs as that
// account, and a panel session can run any command as it through a worker.
//
// A RootFolder is opened once. On the way to it a link is followed only
// where the link and every folder holding it can be changed by root alone
// (a root-owned `current -> releases/7` in a root-owned tree is fine);
// otherwise the open is refused, and the caller decides whether that is a
// warning (a backup skips the root) or a refusal (a restore). Every later
// step names an entry by a path relative to that open folder and resolves
// it with no link followed at any element and no way out of the folder:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has
// it, else a walk one element at a time with O_NOFOLLOW | O_DIRECTORY.
// Checks, reads and writes happen on the descriptors so found, so a later
// swap of a path changes nothing that was already decided.
//
// Relative paths use "/" and may not hold ".." (refused before anything is
// touched: "<root>/<rel>: leaves its folder", Invalid); "" and "." name the
// root itself. A link met anywhere below the root is refused: "refusing to
// follow symbolic link <path>" (Permission). Errors otherwise carry the
// step and the full path ("open /srv/site/a: permission denied") with the
// kind of the system error (NotFound for a missing entry).
//
// Windows has no such accounts: the same interface works by plain path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace qova::platform::fs {

// An owner and group to give; -1 leaves that one as it is.
struct Owner {
  int64_t uid = -1;
  int64_t gid = -1;
};

// The facts of one entry, its own (a link reports itself).
struct EntryFacts {
  enum class Kind { File, Folder, Link, Other };
  Kind kind = Kind::Other;
  uint32_t uid = 0;
  uint32_t gid = 0;
  unsigned perm = 0;  // permission bits with set-id and sticky
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool file() const { return kind == Kind::File; }
  bool folder() const { return kind == Kind::Folder; }
  bool link() const { return kind == Kind::Link; }
};

// One name in a folder listing.
struct FolderEntry {
  std::string name;
  EntryFacts facts;
};

// How writeFile treats an entry already at the name.
enum class Existing {
  Replace,  // the new file takes its place in one step (a link there is replaced, not followed)
  Keep,     // the entry stays and writeFile fails with Exists
};

struct WriteOptions {
  unsigned mode = 0644;  // exactly, whatever the process's mask
  Owner owner{};         // the new file's; -1 keeps the writer's own
  Existing existing = Existing::Replace;
  // Flushed to disk before the rename; a bulk copy that is simply done
  // again after a crash may skip it.
  bool sync = true;
};

class RootFolder;

// A file being written beneath a root under a temporary name in its
// folder (created O_CREAT | O_EXCL, owner and mode already set on its
// descriptor). commit() flushes it and renames it onto its name within
// that folder, as writeFile does; dropped without commit(), the temporary
// file is removed. For content too large to hold in memory.
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // The open temporary file, for writing.
  int fd() const { return file_.fd(); }
  // The final path, for messages.
  const std::string& path() const { return path_; }
  // Errors: "sync <path>: ...", "rename <path>: ...", "create <path>: file
  // exists" (Exists, under Existing::Keep).
  Status commit();

 private:
  friend class RootFolder;
  void discard();
  File dir_;                        // the folder that holds both names (unused on Windows)
  File file_;                       // the temporary file
  std::string temp_, name_, path_;  // temp_: a name in dir_ (a full path on Windows)
  WriteOptions options_{};
  bool pending_ = false;
};

class RootFolder {
 public:
  // Opens the folder at `path` (absolute) as a root, with the link rule
  // above; with `create`, missing folders at the end of the path are made
  // with `mode` (created beneath the last one that exists, never through a
  // link). Errors: "open <path>: <why>"; a link the rule refuses:
  // "<path>: reached through symbolic link <link>, which an account other
  // than root can change" (Permission); a file on the way: "open <path>:
  // not a directory" ("mkdir ..." with `create`).
  static Result<RootFolder> open(const std::string& path, bool create = false, unsigned mode = 0755);

  RootFolder() = default;
  RootFolder(RootFolder&&) noexcept = default;
  RootFolder& operator=(RootFolder&&) noexcept = default;

  // The path the root was opened by, for messages only.
  const std::string& path() const { return path_; }
  // The open folder (O_RDONLY | O_DIRECTORY); -1 on Windows, where the
  // work goes by path.
  int fd() const { return dir_.fd(); }
  bool valid() const { return !path_.empty(); }
  // path() joined with rel, for messages.
  std::string pathOf(std::string_view rel) const;

  // The folder rel as a root of its own (it and everything on the way must
  // be folders, not links).
  Result<RootFolder> openFolder(std::string_view rel) const;

  // The facts of rel itself, or nothing when it does not exist (a folder on
  // the way that does not exist counts as missing too).
  Result<std::optional<EntryFacts>> stat(std::string_view rel) const;

  // The entries of folder rel, sorted by name, without "." and "..", each
  // with its own facts (links not followed).
  Result<std::vector<FolderEntry>> list(std::string_view rel) const;

  // Opens regular file rel for reading (a FIFO or device there is refused
  // without waiting on it: "<path>: not a regular file", Invalid); meta
  // gets its facts when given.
  Result<File> openRead(std::string_view rel, FileMeta* meta = nullptr) const;

  // The whole content of regular file rel; larger than `cap` bytes is
  // refused ("<path>: larger than N bytes", Invalid).
  Result<std::string> readFile(std::string_view rel, size_t cap = 64u << 20) const;

  // Writes rel as a new file: created O_CREAT | O_EXCL under a temporary
  // name in rel's folder, given owner and mode on its descriptor, written,
  // flushed, then renamed onto rel within that folder. A failure or a crash
  // leaves the old entry or the new file, never a mix; the temporary file
  // is removed on failure. rel's folder must exist.
  Status writeFile(std::string_view rel, std::string_view data, const WriteOptions& options = {}) const;

  // writeFile in two steps: the new file to write into, then its commit().
  Result<NewFile> createFile(std::string_view rel, const WriteOptions& options = {}) const;

  // Makes folder rel with exactly `mode` and `owner` (the folder on the way
  // must exist). An existing folder is fine and is given the mode and
  // owner too (fchown/fchmod on its descriptor); anything else there (a
  // file, a link) is refused.
  Status makeFolder(std::string_view rel, unsigned mode, Owner owner = {}) const;

  // makeFolder for rel and each missing folder on its way (each new one
  // with `mode` and `owner`; existing ones on the way are left as they are,
  // rel itself gets mode and owner).
  Status makeFolders(std::string_view rel, unsigned mode, Owner owner = {}) const;

  // Changes the owner or mode of the file or folder rel on its descriptor;
  // a link there is refused, never followed. The root itself is "".
  Status setOwner(std::string_view rel, Owner owner) const;
  Status setMode(std::string_view rel, unsigned mode) const;

  // Renames rel `from` to rel `to`, both beneath this root (the entry
  // itself moves; a link moves as a link). Replaces a file at `to`.
  Status rename(std::string_view from, std::string_view to) const;

  // Removes the file, link or empty folder rel (a folder with content is
  // refused: "remove <path>: directory not empty").
  Status remove(std::string_view rel) const;

  // Removes rel and, when it is a folder, everything beneath it, never
  // following a link (links are removed as themselves). A missing rel is
  // fine.
  Status removeTree(std::string_view rel) const;

 private:
  RootFolder(File dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  File dir_;
  std::string path_;
};

// For tests: every resolution walks one element at a time, as it does where
// openat2 is missing (ENOSYS) or filtered out (EPERM).
void forceElementWalk(bool on);

// A place where a test can stop the daemon between two steps. When the
// environment names a folder in QOVA_TEST_PAUSE_DIR and the point's name is
// one of the comma-separated names in QOVA_TEST_PAUSE_AT, the caller
// creates "<dir>/<name>.reached" and waits until "<dir>/<name>.release"
// exists (a test plants a link, then releases); after ten minutes it goes
// on by itself. Otherwise it returns at once. Production never sets them.
void pausePoint(std::string_view name);

inline constexpr std::string_view kPauseDirEnv = "QOVA_TEST_PAUSE_DIR";
inline constexpr std::string_view kPauseAtEnv = "QOVA_TEST_PAUSE_AT";

}  // namespace qova::platform::fs
