// The schema, as the ordered scripts that bring a file from one version to
// the next. Script N takes the file from version N-1 to N; scripts are only
// ever appended, never edited, because files in the field stand at every
// version in between.
#include <array>
#include <string_view>

#include "store/migrations.h"
#include "store/store.h"

namespace qova::store {

namespace {

constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    // 1: settings, panel accounts, audit log
    R"sql(
CREATE TABLE settings (
  key        TEXT PRIMARY KEY,
  value      TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE users (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  username      TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  totp_secret   TEXT NOT NULL DEFAULT '',
  role          TEXT NOT NULL DEFAULT 'admin',
  created_at    TEXT NOT NULL
);
CREATE TABLE audit_log (
  id     INTEGER PRIMARY KEY AUTOINCREMENT,
  ts     TEXT NOT NULL,
  actor  TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
)sql",
    // 2: panel sessions
    R"sql(
CREATE TABLE sessions (
  token      TEXT PRIMARY KEY,
  username   TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
)sql",
    // 3: index of web-server log lines
    R"sql(
CREATE TABLE logs (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  ts         TEXT NOT NULL,
  component  TEXT NOT NULL,
  stream     TEXT NOT NULL,
  level      TEXT NOT NULL DEFAULT '',
  request_id TEXT NOT NULL DEFAULT '',
  status     INTEGER NOT NULL DEFAULT 0,
  method     TEXT NOT NULL DEFAULT '',
  host       TEXT NOT NULL DEFAULT '',
  uri        TEXT NOT NULL DEFAULT '',
  message    TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_logs_id ON logs(id);
CREATE INDEX idx_logs_request ON logs(request_id);
CREATE INDEX idx_logs_component ON logs(component);
)sql",
    // 4: component rollback records
    R"sql(
CREATE TABLE rollback (
  component TEXT PRIMARY KEY,
  selector  TEXT NOT NULL,
  version   TEXT NOT NULL
);
)sql",
    // 5: managed fleet nodes
    R"sql(
CREATE TABLE nodes (
  name     TEXT PRIMARY KEY,
  url      TEXT NOT NULL,
  token    TEXT NOT NULL DEFAULT '',
  added_at TEXT NOT NULL
);
)sql",
    // 6: controller peers
    R"sql(
CREATE TABLE peers (
  name     TEXT PRIMARY KEY,
  url      TEXT NOT NULL,
  token    TEXT NOT NULL DEFAULT '',
  added_at TEXT NOT NULL
);
)sql",
    // 7: node groups
    R"sql(
ALTER TABLE nodes ADD COLUMN node_group TEXT NOT NULL DEFAULT '';
)sql",
    // 8: the fleet's replicated log and its single metadata row
    R"sql(
CREATE TABLE raft_log (
  idx  INTEGER PRIMARY KEY,
  term INTEGER NOT NULL,
  kind TEXT NOT NULL,
  data TEXT NOT NULL DEFAULT ''
);
CREATE TABLE raft_meta (
  id           INTEGER PRIMARY KEY CHECK (id = 1),
  current_term INTEGER NOT NULL DEFAULT 0,
  voted_for    TEXT NOT NULL DEFAULT '',
  last_applied INTEGER NOT NULL DEFAULT 0
);
INSERT INTO raft_meta (id, current_term, voted_for, last_applied) VALUES (1, 0, '', 0);
)sql",
};

}  // namespace

// The script that brings a file to `version` (1..kSchemaVersion); exposed for
// tests that build files of older versions.
std::string_view migrationScript(int version) { return kMigrations.at(static_cast<size_t>(version - 1)); }

Status Store::checkOurs() {
  auto onFile = [this](const Error& cause) { return std::unexpected(Error::wrap(path_, cause)); };
  auto read = conn_.prepare(
      "SELECT (SELECT user_version FROM pragma_user_version), "
      "(SELECT count(*) FROM sqlite_master)");
  if (!read) return onFile(read.error());
  auto row = read->step();
  if (!row) return onFile(row.error());
  // Version 0 means a new, empty file. One that already holds tables was
  // made by something else: adding ours to it would mix two programs' data,
  // so it is left untouched.
  if (*row && read->integer(0) == 0 && read->integer(1) > 0) {
    return fail(ErrorKind::Invalid, "{}: not a qova state database (tables present but no schema version)", path_);
  }
  return {};
}

Status Store::migrate() {
  auto onFile = [this](const Error& cause) { return Error::wrap(path_, cause); };

  auto read = conn_.prepare("PRAGMA user_version");
  if (!read) return wrap(onFile(read.error()), "read schema version");
  auto row = read->step();
  if (!row) return wrap(onFile(row.error()), "read schema version");
  int64_t version = *row ? read->integer(0) : 0;
  read->reset();

  while (version < kSchemaVersion) {
    int next = static_cast<int>(version) + 1;
    if (auto st = conn_.exec("BEGIN IMMEDIATE"); !st) return fail(onFile(st.error()));
    auto rollback = [this] { (void)conn_.exec("ROLLBACK"); };
    if (auto st = conn_.exec(migrationScript(next)); !st) {
      Error err = onFile(st.error());
      rollback();
      return wrap(err, "apply migration {}", next);
    }
    if (auto st = conn_.exec(fmt::format("PRAGMA user_version = {}", next)); !st) {
      Error err = onFile(st.error());
      rollback();
      return wrap(err, "set schema version {}", next);
    }
    if (auto st = conn_.exec("COMMIT"); !st) {
      Error err = onFile(st.error());
      rollback();
      return fail(err);
    }
    version = next;
  }
  return {};
}

}  // namespace qova::store
