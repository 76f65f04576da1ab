// Records of the log index and the audit log.
#pragma once

#include <cstdint>
#include <string>

#include "wire/codec.h"

namespace qova::wire {

// One audit-log row; listed newest first.
struct AuditEntry {
  int64_t ID = 0;
  std::string TS;
  std::string Actor;
  std::string Action;
  std::string Detail;
};
constexpr auto describe(const AuditEntry*) {
  using R = AuditEntry;
  return keys(key("id", &R::ID), key("ts", &R::TS), key("actor", &R::Actor), key("action", &R::Action),
              key("detail", &R::Detail, Empty::OmitDaemon));
}

// One indexed web-server log line. `TS` keeps the time text the server wrote.
struct LogEntry {
  int64_t ID = 0;
  std::string TS;
  std::string Component;
  std::string Stream;
  std::string Level;
  std::string RequestID;
  int64_t Status = 0;
  std::string Method;
  std::string Host;
  std::string URI;
  std::string Message;
};
constexpr auto describe(const LogEntry*) {
  using R = LogEntry;
  constexpr auto kO = Empty::OmitDaemon;
  return keys(key("id", &R::ID), key("ts", &R::TS), key("component", &R::Component), key("stream", &R::Stream),
              key("level", &R::Level, kO), key("request_id", &R::RequestID, kO), key("status", &R::Status, kO),
              key("method", &R::Method, kO), key("host", &R::Host, kO), key("uri", &R::URI, kO),
              key("message", &R::Message, kO));
}

// A log search: exact matches on the non-empty fields, `Q` as a substring of
// the URI or message, at most `Limit` rows (1 to 1000, else 200).
struct LogFilter {
  std::string Q{};
  std::string Component{};
  std::string Level{};
  std::string RequestID{};
  int64_t Limit = 0;
};

}  // namespace qova::wire
