// The daemon as a fleet controller: its identity, and the calls to other
// daemons through the API client.
#include "agent/agent.h"
#include "client/client.h"

namespace qova::agent {

fleet::Identity controllerIdentity(const config::Config& cfg) {
  fleet::Identity me;
  me.id = cfg.Controller.ID.empty() ? cfg.Panel.Listen : cfg.Controller.ID;
  me.priority = cfg.Controller.Priority;
  return me;
}

namespace {

// One client per call, so a peer's changed URL or token takes effect at the
// next call. The client's own limits apply (2 s for consensus traffic, 30 s
// for the node list). Nothing here logs a body: they carry node tokens.
class ClientTransport final : public fleet::Transport {
 public:
  Result<fleet::VoteReply> RequestVote(const store::Node& peer, const fleet::VoteRequest& req) override {
    return to(peer).RequestVote(req);
  }
  Result<fleet::AppendResult> AppendEntries(const store::Node& peer, const fleet::AppendRequest& req) override {
    return to(peer).AppendEntries(req);
  }
  Result<fleet::Identity> Ping(const store::Node& peer) override { return to(peer).Ping(); }
  Result<std::vector<fleet::NodeRef>> ExportNodes(const store::Node& peer) override {
    auto nodes = to(peer).ExportNodes();
    if (!nodes) return std::unexpected(nodes.error());
    return nodes->value_or(std::vector<fleet::NodeRef>{});
  }
  Status ImportNodes(const store::Node& peer, const std::vector<fleet::NodeRef>& nodes) override {
    return to(peer).ImportNodes(nodes);
  }

 private:
  static client::Client to(const store::Node& peer) { return client::Client(peer.URL, peer.Token); }
};

}  // namespace

std::unique_ptr<fleet::Transport> newClientTransport() { return std::make_unique<ClientTransport>(); }

}  // namespace qova::agent
