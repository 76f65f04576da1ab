// Routes of workers and cron jobs.
#include "api/routes.h"

namespace qova::api::detail {
namespace {

// The operation has already run when this is called, as its result is the argument; this only
// turns the result into a reply, with 400 for each failure.
void okAfter(Response& res, const qova::Status& result) {
  if (!result) return writeErr(res, 400, result.error());
  writeJSON(res, 200, sortedObject({{"ok", true}}));
}

void listJobs(Api& api, Request&, Response& res) { writeJSON(res, 200, wire::encode(api.deps.ListJobs())); }

void addWorker(Api& api, Request&, Response& res, WorkerRequest& w) {
  // The fields are passed by position, so they must follow AddWorker's parameter order; two
  // swapped fields of the same type would still compile.
  okAfter(res, api.deps.AddWorker(w.name, w.command, w.dir, w.env, w.runtime, w.site));
}

void removeWorker(Api& api, Request& req, Response& res) { okAfter(res, api.deps.RemoveWorker(req.param("name"))); }

void addCron(Api& api, Request&, Response& res, CronRequest& c) {
  // Unlike for a worker, the schedule stands between command and dir.
  okAfter(res, api.deps.AddCron(c.name, c.command, c.schedule, c.dir, c.env, c.runtime, c.site));
}

void removeCron(Api& api, Request& req, Response& res) { okAfter(res, api.deps.RemoveCron(req.param("name"))); }

// Each row's last column must name the operation its handler calls, since no handler tests it.
constexpr Route kRoutes[] = {
    {"GET", "/api/workers", listJobs, needs<&Deps::ListJobs>},
    {"POST", "/api/workers", body<WorkerRequest, addWorker>, needs<&Deps::AddWorker>},
    {"DELETE", "/api/workers/{name}", removeWorker, needs<&Deps::RemoveWorker>},
    {"POST", "/api/cron", body<CronRequest, addCron>, needs<&Deps::AddCron>},
    {"DELETE", "/api/cron/{name}", removeCron, needs<&Deps::RemoveCron>},
};

}  // namespace

std::span<const Route> jobRoutes() { return kRoutes; }

}  // namespace qova::api::detail
