// Writes the built-in default configuration for one controller of the fleet
// harness: its panel on the given address and its controller id.
// Usage: fleet_harness_config <qova.yaml> <listen host:port> <controller id>
#include <cstdio>
#include <filesystem>

#include "config/config.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <qova.yaml> <listen> <controller id>\n", argv[0]);
    return 2;
  }
  qova::config::Config cfg = qova::config::Default();
  cfg.Panel.Listen = argv[2];
  cfg.Controller.ID = argv[3];
  std::filesystem::create_directories(std::filesystem::path(argv[1]).parent_path());
  auto st = qova::config::Save(argv[1], cfg);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
