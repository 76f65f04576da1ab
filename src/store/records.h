// The rows the state database hands out, as plain records. Integers are
// 64-bit signed. A session or a setting has no record: those operations take
// and return plain values.
#pragma once

#include <cstdint>
#include <string>

#include "wire/fleet.h"
#include "wire/logs.h"

namespace qova::store {

// A panel account. Never serialised: it carries the password hash.
struct User {
  std::string Username;
  std::string PasswordHash;
  std::string TOTPSecret;  // empty: TOTP off
  std::string Role;
};

// The audit-log row, the log line, the log search and the replicated log's
// entry travel through the API unchanged: their one definition is there.
using wire::AuditEntry;
using wire::LogEntry;
using wire::LogFilter;
using wire::RaftEntry;

// A managed node or a controller peer. A peer's `Group` is always empty.
// Never serialised: it carries the remote daemon's token.
struct Node {
  std::string Name;
  std::string URL;
  std::string Token;
  std::string Group;
};

// The last entry of the replicated log: (0, 0) when the log is empty.
struct RaftPosition {
  int64_t Index = 0;
  int64_t Term = 0;
};

// Size of the replicated log: the entry count and the lowest index (0, 0
// when empty).
struct RaftStats {
  int64_t count = 0;
  int64_t first = 0;
};

// The single row of the replicated log's metadata.
struct RaftMetaRow {
  int64_t currentTerm = 0;
  std::string votedFor;
  int64_t lastApplied = 0;
};

// What a component update replaced: the selector and version before it.
struct Rollback {
  std::string selector;
  std::string Version;
};

}  // namespace qova::store
