// The fleet status: this daemon's summary row and one per managed node,
// the nodes asked all at once.
#include <fmt/format.h>

#include "agent/agent.h"

namespace qova::agent {
namespace {

std::string summarizeDezuv(const std::vector<wire::ComponentReport>& rows) {
  size_t running = 0;
  for (const auto& r : rows) running += r.State == "running" ? 1 : 0;
  return fmt::format(fmt::runtime(kComponentCount), running, rows.size());
}

std::string summarizeClient(const api::List<wire::ComponentReport>& rows) {
  return summarizeDezuv(rows.value_or(std::vector<wire::ComponentReport>{}));
}

}  // namespace

wire::NodeSummary Agent::localSummary() {
  std::string waf;
  size_t sites = 0;
  {
    std::lock_guard lock(mu_);
    syncForReadLocked();
    waf = cfg_.Security.WAF;
    sites = cfg_.Sites.size();
  }
  // Outside `mu`: the report waits while a start or reload holds the stack.
  dezuv::Report report = orch_->Status();
  wire::NodeSummary row;
  row.name = fleet::kLocalNode;
  row.url = kThisNodeURL;
  row.local = true;
  row.reachable = true;
  row.running = report.Running;
  row.profile = report.Profile;
  row.waf = waf.empty() ? "off" : waf;
  row.sites = static_cast<int64_t>(sites);
  row.components = summarizeDezuv(report.Components);
  return row;
}

wire::NodeSummary Agent::remoteSummary(const store::Node& node) {
  wire::NodeSummary row;
  row.name = node.Name;
  row.url = node.URL;
  row.group = node.Group;
  auto status = client::Client(node.URL, node.Token).Status();
  if (!status) {
    row.error = status.error().message();
    return row;
  }
  row.reachable = true;
  row.running = status->running;
  row.profile = status->profile;
  row.waf = status->waf;
  row.sites = static_cast<int64_t>(status->sites.value_or(std::vector<wire::SiteStatus>{}).size());
  row.components = summarizeClient(status->components);
  return row;
}

api::List<wire::NodeSummary> Agent::nodesStatus() {
  std::vector<wire::NodeSummary> rows{localSummary()};
  auto nodes = store_.ListNodes();
  if (!nodes || nodes->empty()) return rows;
  std::vector<wire::NodeSummary> remote(nodes->size());
  fleet::fanOut(nodes->size(), [&](size_t i) { remote[i] = remoteSummary((*nodes)[i]); });
  rows.insert(rows.end(), std::make_move_iterator(remote.begin()), std::make_move_iterator(remote.end()));
  return rows;
}

}  // namespace qova::agent
