// Listing and pruning the archive folder, and the archives' names.
#include <algorithm>

#include "backup/backup.h"
#include "platform/fs.h"

namespace qova::backup {

// Reads the archive folder afresh on each call, with no cached state, and converts single archive
// records to and from JSON. List is the one reader of the folder and returns matching entries
// newest first. Prune builds on that order, so it deletes from the old end.
void to_json(nlohmann::ordered_json& j, const Info& info) {
  j = nlohmann::ordered_json{{"name", info.Name}, {"size", info.Size}, {"modified", rfc3339NanoLocal(info.ModTime)}};
}

void from_json(const nlohmann::ordered_json& j, Info& info) {
  info.Name = j.value("name", std::string());
  info.Size = j.value("size", int64_t{0});
  info.ModTime = {};
  if (auto it = j.find("modified"); it != j.end() && it->is_string()) {
    if (auto t = parseRfc3339(it->get<std::string>())) info.ModTime = *t;
  }
}

Result<std::vector<Info>> Manager::List() const {
  std::vector<Info> out;
  auto names = platform::fs::listNames(Dir);
  if (!names) {
    // A folder that does not exist yet means no archives, not a failure.
    if (names.error().is(ErrorKind::NotFound)) return out;
    return std::unexpected(names.error());
  }
  for (const auto& name : *names) {
    if (!name.ends_with(kSuffix)) continue;
    auto info = platform::fs::lstatPath(Dir + "/" + name);
    // An entry that vanished after the listing is skipped, so it cannot fail the whole call.
    if (!info || info->dir) continue;
    out.push_back(Info{name, info->size, info->mtime});
  }
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.ModTime > b.ModTime; });
  return out;
}

Status Manager::Prune(std::string_view prefix, int64_t keep, std::string_view spare) const {
  if (keep <= 0) return {};
  auto all = List();
  if (!all) return std::unexpected(all.error());
  int64_t seen = 0;
  for (const auto& info : *all) {
    if (!info.Name.starts_with(prefix) || (!spare.empty() && info.Name == spare)) continue;
    // With keep 2 and five matches, seen is 0 and 1 for the two newest, and the other three are
    // removed. The spare archive does not use up a place.
    if (seen++ < keep) continue;
    if (auto st = platform::fs::removeFile(Dir + "/" + info.Name); !st) return st;
  }
  return {};
}

std::string Stamp() { return fileStamp(std::chrono::system_clock::now()); }

std::string Name(std::string_view prefix) { return fmt::format("{}-{}{}", prefix, Stamp(), kSuffix); }

}  // namespace qova::backup
