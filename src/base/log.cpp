/*
 * Turns a message and its attributes into one key=value line and hands it to a sink. A record
 * below the minimum level is dropped before any formatting; otherwise the line is built in a local
 * string and only the sink call runs under the mutex. Copies of a logger, such as those from
 * with(), share sink, level and mutex but hold their own base attributes.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace qova {

struct Logger::Shared {
  Sink sink;
  LogLevel min;
  std::mutex mu;
  bool discard = false;
};

Logger::Logger(LogLevel min)
    : Logger([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }, min) {}

Logger::Logger(Sink sink, LogLevel min) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->min = min;
}

Logger Logger::discard() {
  Logger l([](std::string_view) {}, LogLevel::Error);
  l.shared_->discard = true;
  return l;
}

bool Logger::enabled(LogLevel level) const { return !shared_->discard && level >= shared_->min; }

std::string logValue(std::string_view v) {
  bool needs = v.empty();
  // A rune that would break up a key=value pair or the line forces quotes, so a=b is written as
  // "a=b". 0xFFFD catches invalid bytes, which quote() then escapes.
  for (size_t i = 0; i < v.size() && !needs;) {
    auto [r, n] = decodeRune(v, i);
    if (r == '=' || r == '"' || r <= ' ' || r == 0x7F || r == 0xFFFD || isSpaceRune(r)) needs = true;
    i += n;
  }
  return needs ? quote(v) : std::string(v);
}

namespace {

// RFC 3339 with milliseconds in local time with its offset ("Z" for UTC).
std::string logTime(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    // The sign is split off so that division and remainder work on a positive number: -12600
    // seconds gives 210 minutes and -03:30.
    long off = tm.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000, zone);
}

}  // namespace

void Logger::log(LogLevel level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!enabled(level)) return;
  // Indexed by the enum's number, so the order must match LogLevel.
  static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = "time=" + logTime(std::chrono::system_clock::now());
  line += " level=";
  line += names[static_cast<int>(level)];
  line += " msg=" + logValue(msg);
  for (const std::vector<Attr>* list : {&base_, static_cast<const std::vector<Attr>*>(&attrs)}) {
    for (const Attr& a : *list) {
      line += ' ';
      line += logValue(a.key);
      line += '=';
      line += logValue(a.value);
    }
  }
  line += '\n';
  // std::mutex is not recursive, so a sink must not log through a logger that shares this state.
  std::lock_guard lock(shared_->mu);
  shared_->sink(line);
}

Logger Logger::with(std::vector<Attr> attrs) const {
  Logger l = *this;
  for (auto& a : attrs) l.base_.push_back(std::move(a));
  return l;
}

}  // namespace qova
