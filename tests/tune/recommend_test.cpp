#include <gtest/gtest.h>

#include "tune/tune.h"

namespace qova::tune {
namespace {

struct Case {
  const char* name;
  int64_t cpus;
  int64_t ramMb;
  const char* profile;
  // nginx processes, nginx connections, PHP max/start/min/max-spare,
  // shared buffers, effective cache, work mem, max connections
  int64_t want[10];
};

const Case kCases[] = {
    {"small_dev", 1, 2048, "dev", {1, 1024, 14, 3, 3, 7, 256, 1024, 8, 20}},
    {"small_empty_profile", 1, 2048, "", {1, 1024, 14, 3, 3, 7, 256, 1024, 8, 20}},
    {"mid_prod", 8, 16384, "prod", {8, 4096, 175, 43, 43, 87, 4096, 9830, 24, 100}},
    {"large_prod_caps", 16, 65536, "prod", {16, 4096, 200, 50, 50, 100, 8192, 24576, 64, 100}},
    {"tiny_dev", 2, 512, "dev", {2, 1024, 4, 2, 2, 2, 128, 307, 2, 20}},
    {"tiny_prod_floors", 1, 100, "prod", {1, 4096, 4, 2, 2, 2, 64, 128, 2, 100}},
    {"dev_caps", 4, 8192, "dev", {4, 1024, 16, 4, 4, 8, 256, 1024, 35, 20}},
    // Only the exact word is production.
    {"capitalised_prod_is_dev", 8, 16384, "Prod", {8, 1024, 16, 4, 4, 8, 256, 1024, 64, 20}},
};

class TuneRecommendTest : public ::testing::TestWithParam<Case> {};

TEST_P(TuneRecommendTest, Figures) {
  const Case& c = GetParam();
  Recommendation r = Recommend(Resources{c.cpus, c.ramMb}, c.profile);
  int64_t got[10] = {
      r.NginxWorkerProcesses, r.NginxWorkerConnections, r.PHPMaxChildren,     r.PHPStartServers, r.PHPMinSpare,
      r.PHPMaxSpare,          r.PGSharedBuffersMB,      r.PGEffectiveCacheMB, r.PGWorkMemMB,     r.PGMaxConnections};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], c.want[i]) << "figure " << i;
  EXPECT_EQ(r.Profile, c.profile);
}

INSTANTIATE_TEST_SUITE_P(Table, TuneRecommendTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TuneRecommendJSON, KeysInFieldOrder) {
  nlohmann::ordered_json j = Recommend(Resources{1, 2048}, "dev");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "nginx_worker_processes", "nginx_worker_connections",
                                            "php_pm_max_children", "php_pm_start_servers", "php_pm_min_spare_servers",
                                            "php_pm_max_spare_servers", "pg_shared_buffers_mb",
                                            "pg_effective_cache_size_mb", "pg_work_mem_mb", "pg_max_connections"}));
  nlohmann::ordered_json res = Resources{3, 4096};
  EXPECT_EQ(res.dump(), R"({"cpus":3,"total_ram_mb":4096})");

  Recommendation back = nlohmann::json::parse(j.dump()).get<Recommendation>();
  EXPECT_EQ(back.PHPMaxChildren, 14);
  EXPECT_EQ(back.Profile, "dev");
}

}  // namespace
}  // namespace qova::tune
