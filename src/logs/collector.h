// Package logs is the log indexer: it follows the web-server and PHP log
// files of the installation's log folder and copies every new line into the
// state store, where the API searches lines and shows one request's
// timeline. It only reads those files; it never writes, rotates or
// truncates them, and it touches nothing in the store but the log table and
// its own read positions among the settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "platform/readfile.h"
#include "store/records.h"
#include "store/store.h"

namespace qova::logs {

// How long Run gathers writes before it collects them: it sleeps while the
// log folder is not written, and once it is, collects this long after.
inline constexpr std::chrono::seconds kTick{2};
// The longest Run sleeps without a write seen in the folder (a rotated file
// moved to another folder is still read this often).
inline constexpr std::chrono::minutes kIdleCheck{10};
// The log table keeps the rows of the newest this many ids.
inline constexpr int64_t kKeepRows = 50'000;
// At most this much of one file is read per tick, so a huge backlog (a
// multi-gigabyte log on the first start) is worked off over several ticks
// instead of being held in memory at once.
inline constexpr size_t kReadLimit = 4 << 20;
// Settings key of one file's saved read position: this prefix and the
// file's name. The value is "<device> <index> <offset>" in decimal.
inline constexpr std::string_view kPositionKeyPrefix = "log_position:";

// Records of a tick that could not be stored: a warning for a new cause,
// debug records while it repeats, and a note once a tick is stored again.
inline constexpr std::string_view kInsertFailed = "log insert failed";
inline constexpr std::string_view kInsertWorksAgain = "log insert works again";
// A debug record: the saved positions could not be read yet.
inline constexpr std::string_view kPositionsLoadFailed = "log positions load failed";

// One followed file.
struct source {
  std::string path;
  std::string component;
  std::string stream;
  bool json = false;  // lines are JSON access lines
};

// The five files, in the order every tick reads them.
std::vector<source> defaultSources(const std::string& logDir);

// How far one file has been consumed: the bytes before `offset` of the file
// with that identity are in the store.
struct Position {
  platform::FileIdentity identity;
  uint64_t offset = 0;
  bool operator==(const Position&) const = default;
};

// Settings text of a position and back; a malformed text is nullopt.
std::string formatPosition(const Position& p);
std::optional<Position> parsePosition(std::string_view text);

class Collector {
 public:
  // Where "now" stamps come from; the system clock unless replaced.
  using Clock = std::function<SystemTime()>;

  // The five sources under `log_dir` and no positions yet (they are read
  // from the store at the first tick). REQUIRES: `store` outlives the
  // Collector.
  static Collector New(store::Store& store, const std::string& logDir, Logger log);

  // Collects kTick after the start, then kTick after each write seen in
  // the log folder (at least every kIdleCheck; every kTick after a failed
  // tick, while a backlog is left over the read limit, or when the folder
  // cannot be watched),
  // until `ctx` ends. Failures are logged (see collect) and the loop goes
  // on.
  void Run(const Context& ctx);

  // One tick: reads each source's new whole lines (at most the read limit
  // per file), then stores the lines and the new positions in one
  // transaction and prunes the table to kKeepRows. Positions advance only
  // when that commit succeeded, so lines of a failed tick are read again at
  // the next one. An access line cut short with the next record appended
  // to it is split (parseAccessRecords). Errors: the store's, logged as a
  // warning when the cause is new, at debug level while it repeats.
  Status collect();

  // Tests and benchmarks.
  void setClock(Clock clock) { clock_ = std::move(clock); }
  void setReadLimit(size_t bytes) { readLimit_ = bytes; }
  const std::vector<source>& sources() const { return sources_; }

 private:
  Collector(store::Store& store, std::vector<source> sources, Logger log)
      : store_(&store), log_(std::move(log)), sources_(std::move(sources)) {}

  // Appends the file's new whole lines to `into`; answers the position to
  // save once they are stored (nullopt: nothing consumed). When the file
  // followed so far was renamed away, what was written to it since the last
  // tick is read first, through the handle kept open.
  std::optional<Position> readNew(const source& src, std::vector<store::LogEntry>& into);
  // The whole lines of `file` from `start` (at most the read limit), parsed
  // into `into`; the offset after the last one taken, nullopt for none.
  std::optional<uint64_t> consume(const source& src, const platform::ReadOnlyFile& file, uint64_t start, uint64_t size,
                                  std::vector<store::LogEntry>& into);
  // Reads the saved positions once; false while the store cannot answer.
  bool loadPositions();
  std::string nowStamp() const;

  store::Store* store_;
  Logger log_;
  std::vector<source> sources_;
  // By file path; filled from the store at the first tick.
  std::map<std::string, Position> offsets_;
  // By file path: the file of the position in offsets_, kept open so that
  // lines a server still writes into it after a rename are not lost.
  std::map<std::string, platform::ReadOnlyFile> held_;
  // Handles of this tick's reads, held once the tick's commit succeeded.
  std::map<std::string, platform::ReadOnlyFile> pending_;
  bool loaded_ = false;
  size_t readLimit_ = kReadLimit;
  bool backlog_ = false;     // the last tick left bytes over the read limit
  std::string insertError_;  // the cause of the last tick's failed commit, if any
  Clock clock_;
  // Kept between ticks so their storage is reused, not allocated afresh.
  std::string buffer_;
  std::vector<store::LogEntry> batch_;
};

}  // namespace qova::logs
