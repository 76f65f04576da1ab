// The operations behind the API benches' canned routes: a fixed
// configuration and a fixed two-row status report, so a bench measures the
// route table, gate and transport with nothing behind them.
#pragma once

#include <memory>
#include <vector>

#include "api/api.h"
#include "auth/service.h"
#include "config/config.h"

namespace qova::bench {

inline api::Deps cannedDeps(std::shared_ptr<auth::Service> auth) {
  api::Deps deps;
  deps.Auth = std::move(auth);
  deps.Snapshot = [] {
    config::Config cfg;
    cfg.Panel.Listen = "127.0.0.1:9444";
    return cfg;
  };
  deps.Status = [] {
    wire::Report r;
    r.Running = true;
    r.Profile = "dev";
    r.Components = std::vector<wire::ComponentReport>{{"nginx", true, "1.22.1", "running", 42, "1m0s", ""},
                                                      {"php", true, "8.2", "running", 43, "1m0s", ""}};
    return r;
  };
  return deps;
}

}  // namespace qova::bench
