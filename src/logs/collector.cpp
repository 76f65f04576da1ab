#include "logs/collector.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "logs/parse.h"
#include "platform/platform.h"

namespace qova::logs {

namespace {

struct SourceRow {
  std::string_view file;
  std::string_view component;
  std::string_view stream;
  bool json;
};

// The files the generated server configuration writes into the log folder.
constexpr SourceRow kSources[] = {
    {"nginx-access.log", "nginx", "access", true}, {"apache-access.log", "apache", "access", true},
    {"nginx-error.log", "nginx", "error", false},  {"apache-error.log", "apache", "error", false},
    {"php-error.log", "php", "error", false},
};

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::string fileName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string positionKey(const std::string& path) { return std::string(kPositionKeyPrefix) + fileName(path); }

bool parseU64(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<source> defaultSources(const std::string& logDir) {
  std::vector<source> out;
  for (const SourceRow& row : kSources) {
    out.push_back(
        {platform::joinPath(logDir, row.file), std::string(row.component), std::string(row.stream), row.json});
  }
  return out;
}

std::string formatPosition(const Position& p) {
  return fmt::format("{} {} {}", p.identity.device, p.identity.index, p.offset);
}

std::optional<Position> parsePosition(std::string_view text) {
  uint64_t values[3];
  for (size_t i = 0; i < 3; ++i) {
    size_t blankAt = text.find(' ');
    bool last = i == 2;
    // Exactly three words with one blank between them.
    if (last != (blankAt == std::string_view::npos)) return std::nullopt;
    if (!parseU64(text.substr(0, blankAt), values[i])) return std::nullopt;
    if (!last) text = text.substr(blankAt + 1);
  }
  return Position{{values[0], values[1]}, values[2]};
}

Collector Collector::New(store::Store& store, const std::string& logDir, Logger log) {
  return Collector(store, defaultSources(logDir), std::move(log));
}

void Collector::Run(const Context& ctx) {
  std::optional<platform::FolderWatch> watch;
  if (!sources_.empty()) {
    const std::string& first = sources_.front().path;
    auto opened = platform::FolderWatch::open(first.substr(0, first.find_last_of("/\\")));
    if (opened) watch.emplace(std::move(*opened));
  }
  while (!ctx.waitFor(kTick)) {
    if (!collect() || !watch || backlog_) continue;
    // Sleeps until the servers write; what they write meanwhile (during the
    // collect too) wakes it at once. The end of ctx ends the outer wait.
    (void)watch->wait(ctx, kIdleCheck);
  }
}

std::string Collector::nowStamp() const { return rfc3339(clock_ ? clock_() : std::chrono::system_clock::now()); }

bool Collector::loadPositions() {
  if (loaded_) return true;
  auto saved = store_->ListSettingsByPrefix(kPositionKeyPrefix);
  if (!saved) {
    log_.debug(kPositionsLoadFailed, {{"err", saved.error().message()}});
    return false;
  }
  for (const source& src : sources_) {
    auto it = saved->find(positionKey(src.path));
    if (it == saved->end()) continue;
    // A value that does not parse is as good as none: the file is read
    // from its start once.
    if (auto p = parsePosition(it->second)) offsets_[src.path] = *p;
  }
  loaded_ = true;
  return true;
}

Status Collector::collect() {
  // Without the saved positions every file would be indexed again from its
  // start; wait for the store rather than duplicate lines.
  if (!loadPositions()) return fail("log positions not loaded");
  batch_.clear();
  pending_.clear();
  backlog_ = false;
  std::map<std::string, std::string> settings;
  std::vector<std::pair<std::string, Position>> advanced;
  for (const source& src : sources_) {
    if (auto next = readNew(src, batch_)) {
      settings[positionKey(src.path)] = formatPosition(*next);
      advanced.emplace_back(src.path, *next);
    }
  }
  if (settings.empty()) return {};
  if (auto st = store_->commitLogBatch(batch_, settings, kKeepRows); !st) {
    // Said aloud once per cause: the lines are read again at every tick,
    // and a full disk must not fill the daemon's own log as well.
    std::string cause = st.error().message();
    log_.log(cause == insertError_ ? LogLevel::Debug : LogLevel::Warn, kInsertFailed, {{"err", cause}});
    insertError_ = std::move(cause);
    return st;
  }
  if (!insertError_.empty()) {
    log_.info(kInsertWorksAgain);
    insertError_.clear();
  }
  for (auto& [path, p] : advanced) {
    offsets_[path] = p;
    if (auto it = pending_.find(path); it != pending_.end()) held_.insert_or_assign(path, std::move(it->second));
  }
  pending_.clear();
  return {};
}

std::optional<Position> Collector::readNew(const source& src, std::vector<store::LogEntry>& into) {
  // The folder is written by the servers' account: never follow a link
  // planted there, and never wait on something that is not a file.
  auto file = platform::ReadOnlyFile::open(src.path, {.noFollow = true, .regularOnly = true});
  std::optional<platform::FileInfo> info;
  if (file) {
    if (auto got = file->info()) info = *got;
  }
  const auto saved = offsets_.find(src.path);
  const bool haveSaved = saved != offsets_.end();

  // The file followed so far was renamed away (rotation): a server writes on
  // into it until it reopens its log, so what it still holds is read before
  // the new file under the name.
  if (auto held = held_.find(src.path); held != held_.end()) {
    auto heldInfo = held->second.info();
    const bool followed = heldInfo && haveSaved && saved->second.identity == heldInfo->identity;
    const bool replaced = followed && (!info || info->identity != heldInfo->identity);
    if (replaced) {
      if (auto end = consume(src, held->second, saved->second.offset, heldInfo->size, into)) {
        return Position{heldInfo->identity, *end};
      }
      held_.erase(held);
      // Removed, not renamed: once closed, its identity may be reused by the
      // next file under the name, which must still be read from its start.
      // Saving "no file" makes sure of that, across a restart too.
      if (!info) return Position{};
    } else if (!followed) {
      held_.erase(held);
    }
  }
  if (!info) return std::nullopt;

  // Resume where the store's copy ends, unless the file is another one now
  // (renamed away and replaced) or shrank (truncated): then from its start.
  const bool sameFile = haveSaved && saved->second.identity == info->identity;
  const uint64_t start = sameFile && info->size >= saved->second.offset ? saved->second.offset : 0;
  auto end = consume(src, *file, start, info->size, into);
  if (!end) {
    // Nothing new, but this is the file followed: keep it open from now on.
    if (sameFile && !held_.contains(src.path)) held_.insert_or_assign(src.path, std::move(*file));
    return std::nullopt;
  }
  pending_.insert_or_assign(src.path, std::move(*file));
  return Position{info->identity, *end};
}

std::optional<uint64_t> Collector::consume(const source& src, const platform::ReadOnlyFile& file, uint64_t start,
                                           uint64_t size, std::vector<store::LogEntry>& into) {
  if (size <= start) return std::nullopt;
  size_t want = static_cast<size_t>(std::min<uint64_t>(size - start, readLimit_));
  if (size - start > readLimit_) backlog_ = true;
  if (!file.readAt(start, want, buffer_) || buffer_.empty()) return std::nullopt;

  // Only whole lines: a line still being written waits for a later tick.
  size_t keep = buffer_.rfind('\n');
  if (keep == std::string::npos) {
    // A line longer than a whole read can never complete inside one; take
    // this part of it as a line of its own so the file moves on.
    if (buffer_.size() < readLimit_) return std::nullopt;
    keep = buffer_.size();
  } else {
    keep += 1;
  }

  std::string now = nowStamp();
  std::string_view rest(buffer_.data(), keep);
  into.reserve(into.size() + static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) continue;
    if (src.json) {
      parseAccessRecords(src.component, src.stream, line, now, into);
    } else {
      into.push_back(parseError(src.component, line, now));
    }
  }
  return start + keep;
}

}  // namespace qova::logs
