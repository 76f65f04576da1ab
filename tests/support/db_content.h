// A database's content for the backup tests, reached through the database
// interface as the daemon reaches it: one table `t` holding one value.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "database/db.h"
#include "testsupport.h"

namespace qova::testing {

// Replaces a database's content with table `t` holding `value`; the SQL file
// is written in `dir`, readable by the server's account.
inline void loadValue(database::DB& db, const std::string& name, const std::string& value,
                      const std::filesystem::path& dir) {
  std::filesystem::path sql = dir / (name + "-" + value + ".sql");
  writeText(sql, "CREATE TABLE t (v varchar(20));\nINSERT INTO t VALUES ('" + value + "');\n");
  ::chmod(sql.c_str(), 0644);
  auto st = db.Restore(name, sql.string());
  ASSERT_TRUE(st) << st.error().message();
}

// A database's dump, as text (the file written in `dir`).
inline std::string dumpText(database::DB& db, const std::string& name, const std::filesystem::path& dir) {
  std::filesystem::path out = dir / (name + "-check.sql");
  auto st = db.Backup(name, out.string());
  EXPECT_TRUE(st) << st.error().message();
  return readText(out);
}

}  // namespace qova::testing
