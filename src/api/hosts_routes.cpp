// Routes of the hosts file's managed block: list, add and remove names.
#include "api/routes.h"
#include "hostsfile/hostsfile.h"

namespace qova::api::detail {
namespace {

void hostsList(Api& api, Request&, Response& res) {
  auto names = api.deps.HostsList();
  if (!names) return writeErr(res, 400, names.error());
  writeJSON(res, 200, sortedObject({{"hosts", wire::encode(*names)}}));
}

// The panel has no hosts view, and a name pointed at this machine could
// draw a node's token (sent with every call to it) to a listener of any
// local account: changing the block takes the API token (tokenOnly).
//
// A name that could write a line of its own is refused here already, before
// the daemon is asked; a removal accepts any name the block could hold.
void changeHosts(Response& res, const std::vector<std::string>& names, const qova::Status& checked,
                 const std::function<qova::Status(std::vector<std::string>)>& op) {
  if (!checked) return writeErr(res, 400, checked.error());
  if (auto ok = op(names); !ok) return writeErr(res, 400, ok.error());
  writeJSON(res, 200, sortedObject({{"ok", true}}));
}

void hostsAdd(Api& api, Request&, Response& res, HostsRequest& r) {
  changeHosts(res, r.domains, hostsfile::checkNames(r.domains), api.deps.HostsAdd);
}

void hostsRemove(Api& api, Request&, Response& res, HostsRequest& r) {
  changeHosts(res, r.domains, hostsfile::checkRemovable(r.domains), api.deps.HostsRemove);
}

constexpr Route kRoutes[] = {
    {"GET", "/api/hosts", hostsList, needs<&Deps::HostsList>},
    {"POST", "/api/hosts/add", tokenOnly<body<HostsRequest, hostsAdd>>, needs<&Deps::HostsAdd>},
    {"POST", "/api/hosts/remove", tokenOnly<body<HostsRequest, hostsRemove>>, needs<&Deps::HostsRemove>},
};

}  // namespace

std::span<const Route> hostsRoutes() { return kRoutes; }

}  // namespace qova::api::detail
