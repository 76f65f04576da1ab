// Actions on the fleet: one action on one node, and a rollout of one action
// over this daemon and then every node in name order.
#include <algorithm>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/text.h"

namespace qova::agent {
namespace {

using wire::RolloutRequest;

// What an action does here and on a node; the message on success.
struct FleetAction {
  std::string_view name;
  Result<std::string> (*local)(Agent& agent, const RolloutRequest& r);
  Result<std::string> (*remote)(const client::Client& node, const RolloutRequest& r);
};

Result<std::string> done(Status st, std::string message) {
  if (!st) return std::unexpected(st.error());
  return message;
}

Result<std::string> updated(Result<wire::UpdateReport> report) {
  if (!report) return std::unexpected(report.error());
  return report->message;
}

constexpr FleetAction kFleetActions[] = {
    {"up", [](Agent& a, const RolloutRequest&) { return done(a.up(Context::background()), "up"); },
     [](const client::Client& c, const RolloutRequest&) { return done(c.Up(), "up"); }},
    {"down", [](Agent& a, const RolloutRequest&) { return done(a.down(), "down"); },
     [](const client::Client& c, const RolloutRequest&) { return done(c.Down(), "down"); }},
    {"reload", [](Agent& a, const RolloutRequest&) { return done(a.reload(), "reload"); },
     [](const client::Client& c, const RolloutRequest&) { return done(c.Reload(), "reload"); }},
    {"waf", [](Agent& a, const RolloutRequest& r) { return done(a.setWAF(r.value), "waf=" + r.value); },
     [](const client::Client& c, const RolloutRequest& r) { return done(c.SetWAF(r.value), "waf=" + r.value); }},
    {"profile", [](Agent& a, const RolloutRequest& r) { return done(a.setProfile(r.value), "profile=" + r.value); },
     [](const client::Client& c, const RolloutRequest& r) {
       return done(c.SetProfile(r.value), "profile=" + r.value);
     }},
    {"update", [](Agent& a, const RolloutRequest& r) { return updated(a.updateComponent(r.value, r.channel)); },
     [](const client::Client& c, const RolloutRequest& r) { return updated(c.UpdateComponent(r.value, r.channel)); }},
    {"rollback", [](Agent& a, const RolloutRequest& r) { return updated(a.rollbackComponent(r.value)); },
     [](const client::Client& c, const RolloutRequest& r) { return updated(c.RollbackComponent(r.value)); }},
};

// The node actions and the text after the node's name on success.
struct NodeStackAction {
  std::string_view name;
  Status (client::Client::*call)() const;
  std::string_view done;
};

constexpr NodeStackAction kNodeActions[] = {
    {"up", &client::Client::Up, ": stack up"},
    {"down", &client::Client::Down, ": stack down"},
    {"reload", &client::Client::Reload, ": reloaded"},
};

}  // namespace

Result<std::string> Agent::nodeAction(const std::string& name, const std::string& action) {
  auto node = store_.GetNode(name);
  if (!node) return std::unexpected(node.error());
  if (!*node) return fail(ErrorKind::NotFound, fmt::runtime(kUnknownNode), quote(name));
  const auto* it = std::ranges::find(kNodeActions, action, &NodeStackAction::name);
  if (it == std::end(kNodeActions)) {
    return fail(ErrorKind::Invalid, fmt::runtime(kUnsupportedNodeAction), quote(action));
  }
  client::Client c((*node)->URL, (*node)->Token);
  if (auto st = (c.*(it->call))(); !st) return std::unexpected(st.error());
  return name + std::string(it->done);
}

Result<std::string> Agent::dispatchAction(bool local, const client::Client& remote, const std::string& action,
                                          const std::string& value, const std::string& channel) {
  const auto* it = std::ranges::find(kFleetActions, action, &FleetAction::name);
  if (it == std::end(kFleetActions)) {
    return fail(ErrorKind::Invalid, fmt::runtime(kUnknownFleetAction), quote(action));
  }
  RolloutRequest r{action, value, channel, false};
  return local ? it->local(*this, r) : it->remote(remote, r);
}

wire::FleetResult Agent::applyFleet(const std::string& node, bool local, const client::Client& remote,
                                    const RolloutRequest& request) {
  auto message = dispatchAction(local, remote, request.action, request.value, request.channel);
  if (!message) return {node, false, message.error().message()};
  return {node, true, message->empty() ? request.action : *message};
}

Result<std::vector<wire::FleetResult>> Agent::fleetRollout(const RolloutRequest& request) {
  auto nodes = store_.ListNodes();
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<wire::FleetResult> rows;
  // This daemon's row needs no client; one that sends nothing stands in.
  const client::Client none = client::Client::refusing(Error("no remote for this node"));
  rows.push_back(applyFleet(std::string(fleet::kLocalNode), true, none, request));
  if (!rows.back().ok && !request.continueOnError) return rows;
  for (const store::Node& n : *nodes) {
    rows.push_back(applyFleet(n.Name, false, client::Client(n.URL, n.Token), request));
    if (!rows.back().ok && !request.continueOnError) break;
  }
  return rows;
}

}  // namespace qova::agent
