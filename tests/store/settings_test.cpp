// Settings, the audit log and component rollback records.
#include "fixture.h"
#include "rawdb.h"

namespace qova::store {
namespace {

using testing::rawQuery;
using Fixture = testing::StoreTest;

// Covers key and value settings, the audit log and the rollback record of a component. Times come
// from the fixture's clock, so stored timestamps can be compared as exact text. The two prefix
// operations follow different rules: listing ignores the case of ASCII letters while deletion
// compares bytes, though neither takes an underscore as a wildcard.
TEST_F(Fixture, SettingsRoundTripAndReplace) {
  // A missing key is a success with an empty optional, which keeps it apart from a failed read.
  auto missing = store->GetSetting("nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store->SetSetting("telemetry_last_sent", "a"));
  now += std::chrono::seconds(5);
  ASSERT_TRUE(store->SetSetting("telemetry_last_sent", "b"));
  EXPECT_EQ(store->GetSetting("telemetry_last_sent").value(), std::optional<std::string>("b"));
  // Two writes leave one row, and its time has moved on by 5 seconds from 17:36:12: a replaced
  // setting is stamped again, whereas a replaced node keeps its added_at.
  EXPECT_EQ(rawQuery(path, "SELECT value, updated_at FROM settings"), "b|2026-12-14T17:36:17Z");
}

TEST_F(Fixture, PrefixListingMatchesLiterally) {
  // The keys with an X differ from their neighbours only where a special character stands: pctXkey
  // would be listed for "pct%" if the '%' acted as a wildcard.
  for (const char* key :
       {"fleet_desired_config", "fleet_desired_config:web", "fleet_desired_config:db", "fleetXdesiredXconfig:x",
        "FLEET_DESIRED_CONFIG:upper", "pct%key", "pctXkey", "back\\slash", "backXslash"}) {
    // The value is built from the key, so the check below notices a value returned with the wrong
    // key.
    ASSERT_TRUE(store->SetSetting(key, std::string("v-") + key));
  }
  // keys is in the expected result order, sorted with capitals before small letters.
  struct Case {
    const char* prefix;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      // The underscores match only underscores; the bare key is not listed;
      // ASCII letters match without regard to case, as LIKE does.
      {"fleet_desired_config:", {"FLEET_DESIRED_CONFIG:upper", "fleet_desired_config:db", "fleet_desired_config:web"}},
      {"pct%", {"pct%key"}},
      {"back\\", {"back\\slash"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    auto got = store->ListSettingsByPrefix(c.prefix);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> keys;
    for (const auto& [k, v] : *got) {
      keys.push_back(k);
      EXPECT_EQ(v, "v-" + k);
    }
    EXPECT_EQ(keys, c.keys) << c.prefix;
  }
}

TEST_F(Fixture, PrefixDeletionMatchesByteForByte) {
  for (const char* key : {"fleet_desired_config", "fleet_desired_config:eu", "fleet_desiredXconfig",
                          "Fleet_desired_config", "fleet_id"}) {
    ASSERT_TRUE(store->SetSetting(key, "v"));
  }
  // The bare key goes as well, since a key equal to the prefix also starts with it.
  ASSERT_TRUE(store->deleteSettingsByPrefix("fleet_desired_config"));
  for (const auto& [key, kept] : std::vector<std::pair<std::string, bool>>{{"fleet_desired_config", false},
                                                                           {"fleet_desired_config:eu", false},
                                                                           {"fleet_desiredXconfig", true},
                                                                           {"Fleet_desired_config", true},
                                                                           {"fleet_id", true}}) {
    auto got = store->GetSetting(key);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_value(), kept) << key;
  }
}

TEST_F(Fixture, AuditIsNewestFirstWithBoundedLimits) {
  // Odd entries have an empty detail and even ones "s", so the two newest, 1005 and 1004, show one
  // of each.
  for (int i = 1; i <= 1005; ++i) ASSERT_TRUE(store->AddAudit("api", "site.add", i % 2 ? "" : "s"));
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Limits outside 1 to 1000 fall back to 100, so 1001 returns 100 rows and not 1000.
  for (Case c : {Case{0, 100}, Case{-3, 100}, Case{1001, 100}, Case{1000, 1000}, Case{1, 1}, Case{7, 7}}) {
    auto got = store->ListAudit(c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.want) << c.limit;
  }
  auto top = store->ListAudit(2).value();
  EXPECT_EQ(top[0].ID, 1005);
  EXPECT_EQ(top[0].Detail, "");
  EXPECT_EQ(top[1].ID, 1004);
  EXPECT_EQ(top[1].Detail, "s");
  EXPECT_EQ(top[0].TS, "2026-12-14T17:36:12Z");
  EXPECT_EQ(top[0].Actor, "api");
  EXPECT_EQ(top[0].Action, "site.add");
}

TEST_F(Fixture, EmptyViewsAreStoredAsEmptyText) {
  // A default string_view has a null data pointer, and SQLite binds a null text pointer as NULL.
  // The value must be stored as empty text all the same.
  ASSERT_TRUE(store->AddAudit("api", "firewall.apply", std::string_view()));
  ASSERT_TRUE(store->SetSetting("k", std::string_view()));
  EXPECT_EQ(store->ListAudit(1).value().at(0).Detail, "");
  EXPECT_EQ(store->GetSetting("k").value(), std::optional<std::string>(""));
}

TEST_F(Fixture, RollbackRecordLifecycle) {
  EXPECT_FALSE(store->GetRollback("nginx").has_value());
  ASSERT_TRUE(store->SetRollback("nginx", "1.26", "1.26.1"));
  // A component has a single record, so the second call replaces both selector and version.
  ASSERT_TRUE(store->SetRollback("nginx", "lts", "1.24.0"));
  auto got = store->GetRollback("nginx");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->selector, "lts");
  EXPECT_EQ(got->Version, "1.24.0");
  ASSERT_TRUE(store->ClearRollback("nginx"));
  ASSERT_TRUE(store->ClearRollback("nginx"));  // a missing row is no error
  EXPECT_FALSE(store->GetRollback("nginx").has_value());
}

}  // namespace
}  // namespace qova::store
