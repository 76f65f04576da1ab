// The JSON forms that the API and its client exchange.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/records_json.h"

namespace qova::store {
namespace {

// Checks both directions of the record conversions: dumps pin the exact text, round trips pin the
// values. A log entry drops its empty strings and zero status and an audit entry its empty detail,
// while a raft entry still writes empty data. The text checks need ordered_json, because plain
// json sorts its keys by name.
TEST(RecordsJson, EmptyFieldsAreOmittedAndKeysKeepFieldOrder) {
  LogEntry e{7, "ts", "nginx", "access", "", "r1", 0, "GET", "", "/x", ""};
  EXPECT_EQ(nlohmann::ordered_json(e).dump(),
            R"({"id":7,"ts":"ts","component":"nginx","stream":"access","request_id":"r1","method":"GET","uri":"/x"})");
  AuditEntry a{1, "ts", "api", "site.add", ""};
  EXPECT_EQ(nlohmann::ordered_json(a).dump(), R"({"id":1,"ts":"ts","actor":"api","action":"site.add"})");
  RaftEntry r{3, 2, "noop", ""};
  EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"index":3,"term":2,"kind":"noop","data":""})");
}

TEST(RecordsJson, ReadBackEqualsWhatWasWritten) {
  LogEntry e{7, "ts", "apache", "access", "waf", "r1", 404, "POST", "h", "/u", "m"};
  auto back = nlohmann::json(e).get<LogEntry>();
  EXPECT_EQ(nlohmann::json(back), nlohmann::json(e));
  // Absent keys read as zero or empty, which is what makes it possible to leave them out when
  // writing.
  auto partial = nlohmann::json::parse(R"({"id":1,"ts":"t","component":"c","stream":"s"})").get<LogEntry>();
  EXPECT_EQ(partial.Status, 0);
  EXPECT_EQ(partial.URI, "");
  // An explicit null reads like an absent key and is not a type error.
  auto audit = nlohmann::json::parse(R"({"id":2,"ts":"t","actor":"a","action":"b","detail":null})").get<AuditEntry>();
  EXPECT_EQ(audit.Detail, "");
  RaftEntry r{9, 4, "config.set", "{}"};
  auto rb = nlohmann::json(r).get<RaftEntry>();
  EXPECT_EQ(rb.Index, 9);
  EXPECT_EQ(rb.Data, "{}");
}

}  // namespace
}  // namespace qova::store
