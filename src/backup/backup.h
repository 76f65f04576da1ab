// Package backup writes, lists, prunes and unpacks the system's backup
// archives: gzip-compressed tar files kept together in one folder (the data
// directory's `backups`). It knows nothing of configuration, databases or
// sites: its caller stages the inputs and decides what an unpacked archive
// means. It never follows a symbolic link, neither when packing a tree nor
// when unpacking one.
//
// Archive layout written by the daemon, in this entry order:
//   config/qova.yaml, db/<engine>/<database>.sql, www/<site>/<path>
// Entries are regular files and folders (so an empty folder survives),
// with relative "/"-separated names; each carries its permission bits and
// its owner's and group's names (ustar uname/gname, PAX where longer).
// Readers that know nothing of folder entries or names still read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace qova::backup {

// The archives' file-name suffix and the daemon's name prefix.
inline constexpr std::string_view kSuffix = ".tar.gz";
inline constexpr std::string_view kDaemonPrefix = "qova";
// An archive being written carries this after its final name until it is
// complete, so a failed write is never listed or counted for retention.
inline constexpr std::string_view kPartSuffix = ".part";
// The archive folder holds every database and the configuration: owner only.
inline constexpr unsigned kDirMode = 0700;
// Archives, dumps and unpacked files: owner only, from creation.
inline constexpr unsigned kFileMode = 0600;

// One input of an archive: the name it bears in the archive ("/"
// separators, no leading slash) and a file or folder on disk. When folder
// is an open folder descriptor (the caller keeps it open through Write),
// that folder is packed and Path only names it in messages.
struct Source {
  std::string Arcname;
  std::string Path;
  int folder = -1;
};

// One archive as listed.
struct Info {
  std::string Name;    // file name without folder
  int64_t Size = 0;    // bytes
  SystemTime ModTime;  // modification time as the file system reports it
};
// {"name", "size", "modified"}; modified as RFC 3339 with the fraction of
// the second (trailing zeros dropped) and the local zone offset.
void to_json(nlohmann::ordered_json& j, const Info& info);
void from_json(const nlohmann::ordered_json& j, Info& info);

class Manager {
 public:
  // The archive folder. No other state: build one on the spot.
  std::string Dir;

  // Writes one archive named `name` into Dir; entries in the order of the
  // sources. Dir is created with its parents and kept at kDirMode. The
  // archive is written as "<name>.part" (kFileMode, created exclusively, so
  // two writers of one name never share a file) and renamed to `name` only
  // once complete; on any failure the partial file is removed and the
  // failure returned. A source whose path does not exist (or cannot be
  // read at its top) contributes nothing. A folder source is packed as a
  // folder entry under its Arcname, then its folders and regular files:
  // links are never followed, special files skipped; an unreadable
  // sub-folder fails the write. A file whose size changes while it is
  // copied fails the write. Returns the archive's full path.
  Result<std::string> Write(const std::string& name, const std::vector<Source>& sources) const;

  // Archives in Dir (non-folder names ending in ".tar.gz"), newest
  // modification first; an item whose metadata cannot be read is left out.
  // A missing Dir gives an empty list and no error.
  Result<std::vector<Info>> List() const;

  // Deletes all but the newest `keep` archives whose names start with
  // `prefix`; keep <= 0 deletes nothing. The archive named `spare` (one
  // being restored) is never deleted and does not count. The first failed
  // deletion stops pruning and is returned.
  Status Prune(std::string_view prefix, int64_t keep, std::string_view spare = {}) const;
};

// Unpacks regular files and folders of the archive below target (an
// absolute, cleaned path of a folder that exists). Files get kFileMode,
// folders 0755, whatever the archive says (its modes and owners are only
// reported, see extractFd); an existing file is overwritten. Links,
// devices and FIFOs are skipped. Nothing is written through a link that
// exists below target. An entry whose name is absolute or leads out of
// target fails with "archive entry escapes target dir: <quoted name>"
// (Invalid) and stops; what was written before stays. Other failures of
// the file system, gzip or tar layers are returned as they come.
Status Extract(const std::string& archivePath, const std::string& target);

// What the archive said of one unpacked file or folder.
struct Archived {
  unsigned perm = 0;  // permission bits as archived (set-id and sticky included)
  std::string owner;  // the owner's name; empty when the entry has none
  std::string group;  // the group's name; empty when the entry has none
  bool folder = false;
  bool operator==(const Archived&) const = default;
};
// By path below the target ("www/blog/index.php", "www/blog/uploads").
using ArchivedEntries = std::map<std::string, Archived>;
// The same over an archive file that is already open (the caller keeps it
// readable whatever happens to its name meanwhile). When entries is given,
// it receives what the archive said of each file and folder unpacked.
Status extractFd(int fd, const std::string& archivePath, const std::string& target, ArchivedEntries* entries = nullptr);

// The bytes the regular files of an archive (already open) unpack to, from
// their headers alone (a sparse file counts at its full size); nothing is
// written. When `under` is given, underBytes receives the share of the
// entries whose names start with it. The descriptor is back at the
// archive's start afterwards.
// Errors: those of the gzip or tar layers, "seek <path>: <why>".
Result<uint64_t> unpackedSize(int fd, const std::string& archivePath, std::string_view under = {},
                              uint64_t* underBytes = nullptr);

// The current UTC time as YYYYMMDD-HHMMSS.
std::string Stamp();
// "<prefix>-<Stamp()>.tar.gz".
std::string Name(std::string_view prefix);

// target joined with the entry name and cleaned, with "\" read as "/".
// Fails (Invalid) with "archive entry escapes target dir: <quoted name>"
// unless the result is target itself or lies below it, and for an
// absolute name.
Result<std::string> safeJoin(const std::string& target, std::string_view name);

}  // namespace qova::backup
