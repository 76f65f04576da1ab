// Work beneath a root folder on Windows, where the stack has no other
// accounts to guard against: the same steps by plain path, links (reparse
// points) still refused where fs.h's own steps refuse them.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/random.h"
#include "base/text.h"
#include "platform/beneath.h"
#include "platform/fs_common.h"

namespace qova::platform::fs {
namespace {

namespace stdfs = std::filesystem;

// Comparing with the portable errc condition also matches the native Windows codes that map to it,
// so a missing path becomes NotFound and other failures become Other.
std::unexpected<Error> sysFail(std::string_view what, const std::string& path, const std::error_code& ec) {
  return std::unexpected(Error(fmt::format("{} {}: {}", what, path, ec.message()),
                               ec == std::errc::no_such_file_or_directory ? ErrorKind::NotFound : ErrorKind::Other));
}

// A purely textual test, made before the disk is touched. One ".." part is enough to refuse, so
// "a/../b" fails although it would stay inside the root.
Status checkRel(const std::string& root, std::string_view rel) {
  for (const auto& p : splitRel(std::string(rel))) {
    if (p == "..") return fail(ErrorKind::Invalid, "{}/{}: leaves its folder", root, rel);
  }
  return {};
}

EntryFacts factsOf(const PathInfo& i) {
  EntryFacts f;
  // The link test comes first, so a link to a folder is reported as Link even when the dir flag is
  // set too. openFolder and makeFolder rely on this to turn such links away.
  f.kind = i.link ? EntryFacts::Kind::Link
                  : (i.dir ? EntryFacts::Kind::Folder : (i.regular ? EntryFacts::Kind::File : EntryFacts::Kind::Other));
  f.uid = i.uid;
  f.perm = i.perm;
  f.size = i.size;
  f.device = i.device;
  f.inode = i.inode;
  return f;
}

}  // namespace

// Work here goes by plain path only, so the switch has nothing to change.
void forceElementWalk(bool) {}

Result<RootFolder> RootFolder::open(const std::string& path, bool create, unsigned) {
  std::error_code ec;
  // Folders that already exist are no error here. The mode argument is ignored.
  if (create) stdfs::create_directories(path, ec);
  if (ec) return sysFail("mkdir", path, ec);
  // is_directory follows links, so the root itself may be a link to a folder, unlike the folders
  // openFolder accepts. A plain file at this path is reported as NotFound too.
  if (!stdfs::is_directory(path, ec))
    return fail(ErrorKind::NotFound, "{} {}: not a directory", create ? "mkdir" : "open", path);
  return RootFolder(File(), path);
}

Result<RootFolder> RootFolder::openFolder(std::string_view rel) const {
  if (auto st = checkRel(path_, rel); !st) return std::unexpected(st.error());
  auto facts = stat(rel);
  if (!facts) return std::unexpected(facts.error());
  if (!*facts) return fail(ErrorKind::NotFound, "open {}: no such file or directory", pathOf(rel));
  if ((*facts)->link()) return linkRefused(pathOf(rel));
  if (!(*facts)->folder()) return fail(ErrorKind::Invalid, "{}: not a directory", pathOf(rel));
  return RootFolder(File(), pathOf(rel));
}

// Has three outcomes: an error, success with an empty optional when nothing is there, or the facts
// of the entry itself. Callers must test both the result and the optional.
Result<std::optional<EntryFacts>> RootFolder::stat(std::string_view rel) const {
  if (auto st = checkRel(path_, rel); !st) return std::unexpected(st.error());
  auto info = lstatPath(pathOf(rel));
  if (!info) {
    if (info.error().kind() == ErrorKind::NotFound) return std::optional<EntryFacts>();
    return std::unexpected(info.error());
  }
  return std::optional<EntryFacts>(factsOf(*info));
}

Result<std::vector<FolderEntry>> RootFolder::list(std::string_view rel) const {
  auto dir = openFolder(rel);
  if (!dir) return std::unexpected(dir.error());
  auto names = listNames(dir->path());
  if (!names) return std::unexpected(names.error());
  // Sorting makes the result independent of the order in which the system lists names.
  std::sort(names->begin(), names->end());
  std::vector<FolderEntry> out;
  for (auto& name : *names) {
    auto info = lstatPath(dir->path() + "/" + name);
    // An entry that can't be examined, for instance because it vanished after the listing, is left
    // out instead of failing the whole list.
    if (!info) continue;
    out.push_back({std::move(name), factsOf(*info)});
  }
  return out;
}

Result<File> RootFolder::openRead(std::string_view rel, FileMeta* meta) const {
  if (auto st = checkRel(path_, rel); !st) return std::unexpected(st.error());
  return openRegular(pathOf(rel), meta);
}

Result<NewFile> RootFolder::createFile(std::string_view rel, const WriteOptions& options) const {
  if (auto st = checkRel(path_, rel); !st) return std::unexpected(st.error());
  auto suffix = randomHexChars(12);
  if (!suffix) return std::unexpected(suffix.error());
  NewFile out;
  out.path_ = pathOf(rel);
  out.name_ = stdfs::path(out.path_).filename().string();
  // The temporary file sits beside its target so that commit's rename stays within one folder. A
  // target "site.ini" gets a name that starts with ".site.ini.qova-" and ends in the random
  // suffix.
  out.temp_ = parentDir(out.path_) + "/." + out.name_ + ".qova-" + *suffix;
  out.options_ = options;
  auto file = createExclusive(out.temp_, options.mode);
  if (!file) return std::unexpected(file.error());
  out.file_ = std::move(*file);
  out.pending_ = true;
  return out;
}

// Clearing pending_ first makes a second call, or one after a successful commit, do nothing. The
// file is closed before removal because Windows normally refuses to delete an open file.
void NewFile::discard() {
  if (!pending_) return;
  pending_ = false;
  (void)file_.close(temp_);
  (void)removeFile(temp_);
}

Status NewFile::commit() {
  if (!pending_) return fail(ErrorKind::Invalid, "commit {}: nothing to commit", path_);
  // Closing comes before the rename, which Windows normally refuses for an open file, and a failed
  // close keeps the target untouched.
  if (auto st = file_.close(temp_); !st) {
    discard();
    return st;
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so even a dangling link at the target counts as
  // existing under Keep.
  if (options_.existing == Existing::Keep && stdfs::exists(stdfs::symlink_status(path_, ec))) {
    discard();
    return fail(ErrorKind::Exists, "create {}: file exists", path_);
  }
  if (auto st = renameFile(temp_, path_); !st) {
    discard();
    return st;
  }
  // Cleared only after the rename succeeds, since discard needs it set to clean up on the failure
  // paths above.
  pending_ = false;
  return {};
}

Status RootFolder::makeFolder(std::string_view rel, unsigned, Owner) const {
  if (auto st = checkRel(path_, rel); !st) return st;
  const std::string path = pathOf(rel);
  std::error_code ec;
  stdfs::create_directory(path, ec);
  if (ec) return sysFail("mkdir", path, ec);
  // create_directory reports no error when a folder, or a link to one, already exists. The second
  // look accepts the folder and refuses the link.
  auto facts = stat(rel);
  if (!facts) return std::unexpected(facts.error());
  if (!*facts || !(*facts)->folder()) return fail(ErrorKind::Invalid, "mkdir {}: not a directory", path);
  return {};
}

// For "a/b/c" this makes "a", "a/b" and "a/b/c" in turn, so a link at any level is refused. A
// failure leaves the folders made so far, and a path without parts succeeds at once.
Status RootFolder::makeFolders(std::string_view rel, unsigned mode, Owner owner) const {
  auto parts = splitRel(std::string(rel));
  std::string prefix;
  for (const auto& p : parts) {
    prefix = prefix.empty() ? p : prefix + "/" + p;
    if (auto st = makeFolder(prefix, mode, owner); !st) return st;
  }
  return {};
}

// Success means only that the path passed checkRel; the owner is ignored and the entry need not
// exist.
Status RootFolder::setOwner(std::string_view rel, Owner) const { return checkRel(path_, rel); }

Status RootFolder::setMode(std::string_view rel, unsigned) const { return checkRel(path_, rel); }

Status RootFolder::rename(std::string_view from, std::string_view to) const {
  if (auto st = checkRel(path_, from); !st) return st;
  if (auto st = checkRel(path_, to); !st) return st;
  return renameFile(pathOf(from), pathOf(to));
}

Status RootFolder::remove(std::string_view rel) const {
  if (auto st = checkRel(path_, rel); !st) return st;
  std::error_code ec;
  // The link itself is examined, so a link to a folder goes to removeFile and its target stays. A
  // real folder must be empty for the removal to succeed.
  if (stdfs::is_directory(stdfs::symlink_status(pathOf(rel), ec))) {
    stdfs::remove(pathOf(rel), ec);
    if (ec) return sysFail("remove", pathOf(rel), ec);
    return {};
  }
  return removeFile(pathOf(rel));
}

Status RootFolder::removeTree(std::string_view rel) const {
  if (auto st = checkRel(path_, rel); !st) return st;
  // A path without parts would name the root, and everything in it would go.
  if (splitRel(std::string(rel)).empty()) return fail(ErrorKind::Invalid, "{}: the root itself is not removed", path_);
  fs::removeTree(pathOf(rel));
  return {};
}

}  // namespace qova::platform::fs
