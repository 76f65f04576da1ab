/*
 * Gives the supervisor tests control over what they would otherwise have to wait for or guess. Log
 * lines are parsed into records as they arrive, and back-off sleeps go into a list while time
 * moves only by advance(). Both are filled from the supervisor's side and read by the test, so a
 * mutex guards each, and both objects must outlive the Supervisor that holds their callbacks. The
 * process probes read /proc directly, so they check the supervisor's claims independently.
 */
#include "fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qova::supervisor::testing {

namespace {

// Reads a value at `pos`: a quoted text (with backslash escapes) or a bare word.
std::string valueAt(const std::string& line, size_t pos) {
  std::string out;
  if (pos < line.size() && line[pos] == '"') {
    for (size_t i = pos + 1; i < line.size() && line[i] != '"'; ++i) {
      // The backslash is dropped and the next character kept as it is, so an escaped quote does
      // not end the text: a\"b gives a"b.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      out += line[i];
    }
    return out;
  }
  size_t end = line.find_first_of(" \n", pos);
  return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::string field(const std::string& line, const std::string& key) {
  // The leading space keeps "name" from matching inside a longer key such as "hostname". With
  // "msg" found at position 10, the value starts at 10 + 3 + 2 = 15, past the space and the equals
  // sign.
  auto pos = line.find(" " + key + "=");
  if (pos == std::string::npos) return "";
  return valueAt(line, pos + key.size() + 2);
}

}  // namespace

Logger LogCapture::logger() {
  return Logger(
      [this](std::string_view l) {
        std::string line(l);
        Record r{field(line, "level"), field(line, "msg"), field(line, "name"), line};
        std::lock_guard lock(mu_);
        records_.push_back(std::move(r));
      },
      LogLevel::Debug);
}

std::vector<Record> LogCapture::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> LogCapture::names(const std::string& msg) const {
  std::vector<std::string> out;
  // records() returns a copy, so the loop runs without the lock and new lines can still arrive.
  for (const auto& r : records()) {
    if (r.msg == msg) out.push_back(r.name);
  }
  return out;
}

int LogCapture::count(const std::string& msg, const std::string& name) const {
  int n = 0;
  for (const auto& r : records()) {
    if (r.msg == msg && (name.empty() || r.name == name)) ++n;
  }
  return n;
}

Clock FakeClock::clock() {
  return Clock{
      .now =
          [this] {
            std::lock_guard lock(mu_);
            // Real time is read once, at construction, so uptimes are exact however slow the
            // machine is.
            return start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset_);
          },
      .sleep =
          [this](Duration d, const Context& wake) {
            bool block;
            {
              std::lock_guard lock(mu_);
              sleeps_.push_back(d);
              // The sleep is recorded before the comparison: with a limit of 7, seven sleeps
              // return at once and the eighth blocks; with 0 the first one does.
              block = sleeps_.size() > blockAfter_;
            }
            // The lock is released by now, or a parked sleep would hang every test that polls
            // sleepCount(). A sleep that does not block still counts as woken if the stop came
            // first.
            bool woken = block ? wake.waitFor(std::chrono::hours(1)) : wake.done();
            if (woken) {
              std::lock_guard lock(mu_);
              ++woken_;
            }
          },
  };
}

std::vector<Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

size_t FakeClock::sleepCount() const {
  std::lock_guard lock(mu_);
  return sleeps_.size();
}

size_t FakeClock::woken() const {
  std::lock_guard lock(mu_);
  return woken_;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  offset_ += d;
}

std::string listenerPath() { return QOVA_TEST_LISTENER; }

Spec listenerSpec(const std::string& name, int port, std::vector<std::string> extra) {
  Spec s;
  s.Name = name;
  s.Path = listenerPath();
  s.Args = {"127.0.0.1", std::to_string(port)};
  // Extra options go last because the listener takes host and port by position.
  s.Args.insert(s.Args.end(), extra.begin(), extra.end());
  s.HealthAddr = "127.0.0.1:" + std::to_string(port);
  return s;
}

Spec shellSpec(const std::string& name, const std::string& script) {
  Spec s;
  s.Name = name;
  s.Path = "/bin/sh";
  s.Args = {"-c", script};
  return s;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try after the deadline, so a test thread that was held up for the whole limit does
  // not fail on a condition that holds by now.
  return pred();
}

namespace {
// "State:" and "PPid:" of /proc/<pid>/status; empty when gone.
std::pair<char, int> procState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  char state = 0;
  int ppid = -1;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0) {
      // The line reads like "State:\tS (sleeping)"; the stream skips the tab and takes the single
      // letter.
      std::istringstream is(line.substr(6));
      is >> state;
    } else if (line.rfind("PPid:", 0) == 0) {
      ppid = std::stoi(line.substr(5));
    }
  }
  return {state, ppid};
}
}  // namespace

bool alive(int pid) {
  if (pid <= 0) return false;
  auto [state, ppid] = procState(pid);
  // A zombie keeps its /proc entry until it is reaped, so the entry alone does not prove a running
  // process. State 0 means there was no entry to read.
  return state != 0 && state != 'Z' && state != 'X';
}

std::vector<int> zombieChildren() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  const int self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    // Entries that are not numbers, such as "self", turn into 0 and are skipped.
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    auto [state, ppid] = procState(pid);
    if (ppid == self && state == 'Z') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

supervisor::Status row(Supervisor& s, const std::string& name) {
  for (auto& r : s.Status()) {
    if (r.Name == name) return r;
  }
  // An unknown name gives a default row rather than a failure.
  return {};
}

int readPid(const std::string& path) {
  std::ifstream in(path);
  // Stays 0 when the file is missing, which alive() reports as not running.
  int pid = 0;
  in >> pid;
  return pid;
}

}  // namespace qova::supervisor::testing
