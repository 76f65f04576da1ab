// Raw archives for the backup tests: written and read with libarchive
// directly, so a test can build entries our own writer never makes (links,
// "../" names, absolute names) and inspect every header field it wrote.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qova::backup::testing {

enum class Kind { File, Dir, Symlink, Hardlink };

struct RawEntry {
  std::string name;
  Kind kind = Kind::File;
  std::string data;    // file content
  std::string target;  // link target
  mode_t perm = 0644;
  int64_t mtime = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;  // empty: the entry carries no owner's name
  std::string gname;  // empty: the entry carries no group's name
};

inline RawEntry file(std::string name, std::string data, mode_t perm = 0644) {
  RawEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.perm = perm;
  return e;
}
inline RawEntry dir(std::string name, mode_t perm = 0755) {
  RawEntry e;
  e.name = std::move(name);
  e.kind = Kind::Dir;
  e.perm = perm;
  return e;
}
// The entry with an owner's and a group's name.
inline RawEntry owned(RawEntry e, std::string uname, std::string gname) {
  e.uname = std::move(uname);
  e.gname = std::move(gname);
  return e;
}
inline RawEntry link(std::string name, std::string target, Kind kind = Kind::Symlink) {
  RawEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.target = std::move(target);
  return e;
}

// Writes a gzip-compressed tar with exactly these entries.
void writeRaw(const std::filesystem::path& path, const std::vector<RawEntry>& entries);
// Every entry of a gzip-compressed tar, content included.
std::vector<RawEntry> readRaw(const std::filesystem::path& path);
// The names only.
std::vector<std::string> names(const std::vector<RawEntry>& entries);

}  // namespace qova::backup::testing
