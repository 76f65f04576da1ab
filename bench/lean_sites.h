// The sites of the benches: the stack the daemon benches run is `count` lean
// PHP sites named site0, site1, ... with a one-line index.php each under
// <home>/www, TLS off.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"

namespace qova::bench {

// An enabled site named `name` that answers at <name>.test from `root`
// with the given engine, TLS off.
inline config::Site benchSite(const std::string& name, const std::string& root, const std::string& engine) {
  config::Site s;
  s.Name = name;
  s.Domains = {name + ".test"};
  s.Root = root;
  s.Engine = engine;
  s.TLS.Mode = "off";
  s.Enabled = true;
  return s;
}

inline void addLeanSites(config::Config& cfg, const std::filesystem::path& home, int count) {
  namespace fs = std::filesystem;
  for (int i = 0; i < count; ++i) {
    std::string name = "site" + std::to_string(i);
    fs::path root = home / "www" / name;
    fs::create_directories(root);
    std::ofstream(root / "index.php") << "<?php echo 'ok';\n";
    fs::permissions(home / "www", fs::perms(0755));
    fs::permissions(root, fs::perms(0755));
    cfg.Sites.push_back(benchSite(name, root.string(), "lean"));
  }
}

}  // namespace qova::bench
