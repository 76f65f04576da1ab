// Routes of the sites: the site list, adding and removing a site, and app
// provisioning.
#include "api/routes.h"
#include "base/text.h"
#include "config/names.h"
#include "transfer/url.h"

namespace qova::api::detail {
namespace {

void listSites(Api& api, Request&, Response& res) {
  Json rows = Json::array();
  for (const auto& s : api.deps.Snapshot().Sites) rows.push_back(wire::encode(siteRow(s)));
  writeJSON(res, 200, sortedObject({{"sites", std::move(rows)}}));
}

// The host of a fleet address as the client will connect to it, or empty.
std::string urlHost(const std::string& url) {
  auto parts = transfer::parseUrl(url);
  return parts ? parts->host : std::string();
}

// A new site may not answer for this machine, an IP address or the panel's
// own host: it would receive the panel's session cookie. Nor for the host
// of a node's or peer's address: a `--local` site maps its names to this
// machine, and the node's token would then go to whatever listens here.
// Sites already in the configuration still load.
bool refusedHosts(Api& api, Response& res, const std::string& siteName, const std::vector<std::string>& domains) {
  const std::string panel = api.deps.Snapshot ? api.deps.Snapshot().Panel.Listen : std::string();
  auto reserved = config::reservedHosts(panel);
  if (!reserved) {
    writeErr(res, 400, reserved.error());
    return true;
  }
  if (api.deps.ExportNodes) {
    auto nodes = api.deps.ExportNodes();
    if (!nodes) {
      writeErr(res, 400, nodes.error());
      return true;
    }
    for (const NodeRef& n : nodes->value_or(std::vector<NodeRef>{})) {
      reserved->add(urlHost(n.url), fmt::format("it is the host of node {}'s address", quote(n.name)));
    }
  }
  if (api.deps.ListPeers) {
    for (const PeerInfo& p : api.deps.ListPeers().value_or(std::vector<PeerInfo>{})) {
      reserved->add(urlHost(p.url), fmt::format("it is the host of peer {}'s address", quote(p.name)));
    }
  }
  // Without domains the site answers for "<name>.local" (package sites).
  const std::vector<std::string> names = domains.empty() ? std::vector<std::string>{siteName + ".local"} : domains;
  for (const auto& domain : names) {
    if (auto st = config::checkSiteHost(domain, *reserved, siteName); !st) {
      writeErr(res, 400, st.error());
      return true;
    }
  }
  return false;
}

// The request has no key for `Scaffold` or `AppEnv`: the daemon decides
// on scaffolding, and app environments come only from the configuration.
void addSite(Api& api, Request&, Response& res, AddOptions& o) {
  o.Scaffold = false;
  o.AppEnv.clear();
  if (refusedHosts(api, res, o.Name, o.Domains)) return;
  auto site = api.deps.AddSite(std::move(o));
  if (!site) return writeErr(res, 400, site.error());
  writeJSON(res, 201, wire::encode(siteRow(*site)));
}

void provisionApp(Api& api, Request&, Response& res, ProvisionRequest& p) {
  if (refusedHosts(api, res, p.name, p.domains)) return;
  auto result = api.deps.ProvisionApp(std::move(p));
  if (!result) return writeErr(res, 400, result.error());
  writeJSON(res, 201, wire::encode(*result));
}

void removeSite(Api& api, Request& req, Response& res) {
  if (auto ok = api.deps.RemoveSite(req.param("name")); !ok) return writeErr(res, 400, ok.error());
  res.status = 204;
  res.body.clear();
}

constexpr Route kRoutes[] = {
    {"GET", "/api/sites", listSites, needs<&Deps::Snapshot>},
    {"POST", "/api/sites", body<AddOptions, addSite>, needs<&Deps::AddSite>},
    {"POST", "/api/apps/provision", body<ProvisionRequest, provisionApp>, needs<&Deps::ProvisionApp>},
    {"DELETE", "/api/sites/{name}", removeSite, needs<&Deps::RemoveSite>},
};

}  // namespace

std::span<const Route> siteRoutes() { return kRoutes; }

}  // namespace qova::api::detail
