// The rows the state database hands out, as plain records. Integers are
// 64-bit signed. A session or a setting has no record: those operations take
// and return plain values.
#pragma once

#include <cstdint>
#include <string>

namespace qova::store {

// A panel account. Never serialised: it carries the password hash.
struct User {
  std::string Username;
  std::string PasswordHash;
  std::string TOTPSecret;  // empty: TOTP off
  std::string Role;
};

// One audit-log row; listed newest first.
struct AuditEntry {
  int64_t ID = 0;
  std::string TS;
  std::string Actor;
  std::string Action;
  std::string Detail;
};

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

// A log search: exact matches on the non-empty fields, `Q` as a substring of
// the URI or message, at most `Limit` rows (1 to 1000, else 200).
struct LogFilter {
  std::string Q{};
  std::string Component{};
  std::string Level{};
  std::string RequestID{};
  int64_t Limit = 0;
};

// A managed node or a controller peer. A peer's `Group` is always empty.
// Never serialised: it carries the remote daemon's token.
struct Node {
  std::string Name;
  std::string URL;
  std::string Token;
  std::string Group;
};

// One entry of the fleet's replicated log.
struct RaftEntry {
  int64_t Index = 0;
  int64_t Term = 0;
  std::string Kind;
  std::string Data;
};

// The last entry of the replicated log: (0, 0) when the log is empty.
struct RaftPosition {
  int64_t Index = 0;
  int64_t Term = 0;
};

// Size of the replicated log: the entry count and the lowest index (0, 0
// when empty).
struct RaftStats {
  int64_t Count = 0;
  int64_t First = 0;
};

// The single row of the replicated log's metadata.
struct RaftMetaRow {
  int64_t CurrentTerm = 0;
  std::string VotedFor;
  int64_t LastApplied = 0;
};

// What a component update replaced: the selector and version before it.
struct Rollback {
  std::string Selector;
  std::string Version;
};

}  // namespace qova::store
