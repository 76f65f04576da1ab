// Records of started children in the run folder, and the stop of whatever a
// crashed daemon left running. A daemon that dies by SIGKILL cannot stop its
// servers; without these records the next daemon would report the stack as
// stopped while the old servers keep their ports.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "platform/process.h"
#include "supervisor/managed.h"

namespace qova::supervisor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kRecordSuffix = ".json";
// How often a stopping group is looked at.
constexpr auto kStopPoll = std::chrono::milliseconds(50);
// After SIGKILL, how long the kernel gets to finish the group off.
constexpr auto kKillWait = std::chrono::seconds(5);

struct Record {
  std::string name;
  int pid = 0;
  uint64_t start = 0;
  int64_t stopTimeoutMs = 0;
  int64_t seq = 0;  // wall-clock nanoseconds at start: the start order
};

fs::path recordPath(const fs::path& dir, const std::string& name) { return dir / (name + std::string(kRecordSuffix)); }

std::optional<Record> readRecord(const fs::path& path) {
  auto text = readFileLimited(path, 64 * 1024);
  if (!text) return std::nullopt;
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Record r;
  r.name = j.value("name", "");
  r.pid = j.value("pid", 0);
  r.start = j.value("start", uint64_t{0});
  r.stopTimeoutMs = j.value("stop_timeout_ms", int64_t{0});
  r.seq = j.value("seq", int64_t{0});
  // Group 1 would make the stop signal every process of the machine.
  if (r.pid <= 1) return std::nullopt;
  return r;
}

// Waits until the group has no live member or the limit passes.
bool waitGone(int pgid, std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (platform::groupAlive(pgid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    platform::reapOrphans();
    std::this_thread::sleep_for(kStopPoll);
  }
  return true;
}

}  // namespace

void writeRecord(const Shared& sh, const Spec& spec, int pid) {
  if (sh.recordDir.empty()) return;
  auto start = platform::processStartTime(pid);
  const Duration limit = spec.StopTimeout > Duration::zero() ? spec.StopTimeout : kDefaultStopTimeout;
  json j = {
      {"name", spec.Name},
      {"pid", pid},
      {"start", start.value_or(0)},
      {"stop_timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()},
      {"seq", std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count()},
  };
  std::error_code ec;
  fs::create_directories(sh.recordDir, ec);
  if (auto st = writeFileAtomic(recordPath(sh.recordDir, spec.Name), j.dump() + "\n", {.mode = 0600}); !st) {
    sh.log.warn("cannot record started process", {{"name", spec.Name}, {"err", st.error().message()}});
  }
}

void removeRecord(const Shared& sh, const std::string& name, int pid) {
  if (sh.recordDir.empty()) return;
  fs::path path = recordPath(sh.recordDir, name);
  auto r = readRecord(path);
  if (r && r->pid != pid) return;  // a newer start of the same name owns it
  std::error_code ec;
  fs::remove(path, ec);
}

void Supervisor::recordIn(std::filesystem::path dir) { shared_->recordDir = std::move(dir); }

std::vector<std::string> stopRecorded(const std::filesystem::path& dir, const Logger& log) {
  std::vector<std::pair<Record, fs::path>> records;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& p = entry.path();
    if (p.extension() != kRecordSuffix) continue;
    auto r = readRecord(p);
    // Only the very process that was recorded: an id reused since then
    // belongs to someone else, and without a start time there is no telling.
    auto now = r ? platform::processStartTime(r->pid) : std::nullopt;
    if (!r || !now || r->start == 0 || *now != r->start) {
      fs::remove(p, ec);
      continue;
    }
    records.emplace_back(*r, p);
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first.seq > b.first.seq; });

  std::vector<std::string> alive;
  for (const auto& [r, path] : records) {
    log.warn("stopping a server left running by an earlier daemon", {{"name", r.name}, {"pid", r.pid}});
    platform::signalGroup(r.pid, false);
    auto limit = std::chrono::milliseconds(r.stopTimeoutMs > 0 ? r.stopTimeoutMs : 8000);
    if (!waitGone(r.pid, limit)) {
      log.warn("component did not stop in time, killing", {{"name", r.name}, {"pid", r.pid}});
      platform::signalGroup(r.pid, true);
      // A survivor keeps its record: the next stop tries again and a stop
      // never reports the stack down while it runs.
      if (!waitGone(r.pid, kKillWait)) {
        alive.push_back(r.name);
        continue;
      }
    }
    fs::remove(path, ec);
  }
  return alive;
}

}  // namespace qova::supervisor
