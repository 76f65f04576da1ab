// Routes of the add-on tools: enabling and disabling one.
#include "api/routes.h"

namespace qova::api::detail {
namespace {

// The key passed to param must match the {name} placeholder in the route. The name is not checked
// here; an error from the dependency becomes a 400.
void enableTool(Api& api, Request& req, Response& res) {
  statusAfter(api, res, api.deps.EnableTool(req.param("name")), 400);
}

void disableTool(Api& api, Request& req, Response& res) {
  statusAfter(api, res, api.deps.DisableTool(req.param("name")), 400);
}

// Both handlers call their dependency untested, so each row's needs<> must match.
constexpr Route kRoutes[] = {
    {"POST", "/api/tools/{name}/enable", enableTool, needs<&Deps::EnableTool>},
    {"POST", "/api/tools/{name}/disable", disableTool, needs<&Deps::DisableTool>},
};

}  // namespace

std::span<const Route> toolRoutes() { return kRoutes; }

}  // namespace qova::api::detail
