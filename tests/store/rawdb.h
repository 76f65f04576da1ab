// Direct access to a database file beside the store, for building files of
// other versions and for looking at what the store wrote.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace qova::store::testing {

// Runs SQL on the file through a connection of its own; throws on failure.
inline void rawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + path);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(msg);
}

// The rows of a query as "a|b" lines joined by "\n", like the sqlite3 shell.
inline std::string rawQuery(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + path);
  std::string out;
  auto cb = [](void* arg, int n, char** values, char**) -> int {
    auto* s = static_cast<std::string*>(arg);
    if (!s->empty()) *s += '\n';
    for (int i = 0; i < n; ++i) {
      if (i > 0) *s += '|';
      *s += values[i] ? values[i] : "";
    }
    return 0;
  };
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), cb, &out, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(msg);
  return out;
}

}  // namespace qova::store::testing
