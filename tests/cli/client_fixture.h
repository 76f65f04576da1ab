// Runs `qova` commands in-process against a stand-in daemon: a temporary
// home whose qova.yaml points panel.listen at the stand-in and whose data
// folder holds an API token, with standard output and error captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture.h"
#include "config/config.h"
#include "fake_daemon.h"
#include "platform/paths.h"
#include "testsupport.h"

namespace qova::cli::testing {

inline const std::string kToken(64, 'c');

class ClientCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = platform::Resolve(home.path().string());
    writeListen(fmt::format("127.0.0.1:{}", daemon_.port()));
    qova::testing::writeText(std::filesystem::path(paths.Data) / "api-token", kToken + "\n");
  }

  void writeListen(const std::string& listen) {
    config::Config cfg = config::Default();
    cfg.Panel.Listen = listen;
    std::filesystem::create_directories(paths.Config);
    auto st = config::Save(paths.ConfigFile(), cfg);
    ASSERT_TRUE(st) << st.error().message();
  }

  // `qova --home <home> args...`
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home.path().string()});
    return execute(args);
  }

  qova::testing::FakeDaemon daemon_;
  qova::testing::TempDir home;
  platform::Paths paths;
};

}  // namespace qova::cli::testing
