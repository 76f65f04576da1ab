// Structured text logging: one line per record on standard error (or a sink
// given by tests): time=... level=INFO msg="..." key=value ...
// Secrets never go into attributes; callers log names, never tokens.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qova {

struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  template <class T>
  Attr(std::string k, const T& v) : key(std::move(k)), value(fmt::format("{}", v)) {}
};

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error.
  explicit Logger(LogLevel min = LogLevel::Info);
  // Writes each finished line (with its newline) to the sink.
  Logger(Sink sink, LogLevel min);
  // A logger that drops everything.
  static Logger discard();

  void debug(std::string_view msg, std::vector<Attr> attrs = {}) const { log(LogLevel::Debug, msg, std::move(attrs)); }
  void info(std::string_view msg, std::vector<Attr> attrs = {}) const { log(LogLevel::Info, msg, std::move(attrs)); }
  void warn(std::string_view msg, std::vector<Attr> attrs = {}) const { log(LogLevel::Warn, msg, std::move(attrs)); }
  void error(std::string_view msg, std::vector<Attr> attrs = {}) const { log(LogLevel::Error, msg, std::move(attrs)); }
  void log(LogLevel level, std::string_view msg, std::vector<Attr> attrs) const;
  bool enabled(LogLevel level) const;

  // A logger that adds these attributes to every record.
  Logger with(std::vector<Attr> attrs) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<Attr> base_;
};

// The text form of one value in a record: bare when it needs no quoting,
// otherwise quoted.
std::string logValue(std::string_view v);

}  // namespace qova
