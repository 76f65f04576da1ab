// Routes of the database servers: switching an engine on or off, the
// engines in use, connection facts, databases, login roles, dumps and
// imports. The engine comes from the `engine` query (or the body, for the
// requests that have one); an empty engine means the default one.
#include "api/routes.h"
#include "base/text.h"

namespace qova::api::detail {
namespace {

void setDatabase(Api& api, Request&, Response& res, DBSwitch& r) {
  statusAfter(api, res, api.deps.SetDatabase(r.enabled, r.engine), 400);
}

void dbEngines(Api& api, Request&, Response& res) {
  auto engines = api.deps.DBEngines();
  if (!engines) return writeErr(res, 400, engines.error());
  writeJSON(res, 200, sortedRecord(*engines));
}

// The superuser's password is answered to the API token only: with it a
// session could run programs as the database server's account (COPY ...
// TO PROGRAM, INTO OUTFILE). A session gets the other facts and an empty
// password; the panel does not ask.
void dbInfo(Api& api, Request& req, Response& res) {
  auto info = api.deps.DBInfo(req.query("engine"));
  if (!info) return writeErr(res, 400, info.error());
  if (!holdsToken(api, req)) info->password.clear();
  writeJSON(res, 200, sortedRecord(*info));
}

void dbUsers(Api& api, Request& req, Response& res) {
  auto users = api.deps.DBUsers(req.query("engine"));
  if (!users) return writeErr(res, 400, users.error());
  writeJSON(res, 200, sortedObject({{"users", wire::encode(*users)}}));
}

// The password is shown here once: it is nowhere else to be read again.
void dbUserAdd(Api& api, Request&, Response& res, DBUserRequest& r) {
  auto password = api.deps.DBUserAdd(r.engine, r.name, r.password);
  if (!password) return writeErr(res, 400, password.error());
  writeJSON(res, 201, sortedObject({{"name", r.name}, {"password", *password}}));
}

void dbList(Api& api, Request& req, Response& res) {
  auto names = api.deps.DBList(req.query("engine"));
  if (!names) return writeErr(res, 400, names.error());
  writeJSON(res, 200, sortedObject({{"databases", wire::encode(*names)}}));
}

void dbCreate(Api& api, Request&, Response& res, DBCreateRequest& r) {
  if (auto ok = api.deps.DBCreate(r.engine, r.name, r.owner); !ok) return writeErr(res, 400, ok.error());
  writeJSON(res, 201, sortedObject({{"name", r.name}}));
}

void dbDrop(Api& api, Request& req, Response& res) {
  if (auto ok = api.deps.DBDrop(req.query("engine"), req.param("name")); !ok) return writeErr(res, 400, ok.error());
  res.status = 204;
}

void dbBackup(Api& api, Request& req, Response& res) {
  auto path = api.deps.DBBackup(req.query("engine"), req.param("name"));
  if (!path) return writeErr(res, 400, path.error());
  writeJSON(res, 200, sortedObject({{"path", *path}}));
}

// A file of the backups folder named by itself: no folder, no "." or "..".
bool bareFileName(std::string_view path) {
  return !path.empty() && path.front() != '.' && path.find('/') == std::string_view::npos &&
         path.find('\\') == std::string_view::npos;
}

// The daemon reads the dump as root, and the engines quote the lines they
// cannot parse: a panel session may therefore name only a file of the
// backups folder, and learns of a failure only that it happened (the
// daemon's log has the engine's output). The command line and other daemons,
// which hold the API token, may name any path and see the whole error.
void dbImport(Api& api, Request& req, Response& res, DBImportRequest& r) {
  const bool trusted = holdsToken(api, req);
  if (!trusted && !bareFileName(r.path)) {
    return writeErr(res, 403,
                    fmt::format("a panel session may import only a file of the backups folder, named without a "
                                "folder; importing {} needs the API token (use `qova db import` on the server)",
                                quote(r.path)));
  }
  auto safety = api.deps.DBImport(r.engine, req.param("name"), r.path);
  if (!safety && !trusted) {
    return writeErr(res, 400,
                    fmt::format("import of {} into database {} failed; the daemon's log has the details", quote(r.path),
                                quote(req.param("name"))));
  }
  if (!safety) return writeErr(res, 400, safety.error());
  writeJSON(res, 200, sortedObject({{"safety_backup", *safety}}));
}

constexpr Route kRoutes[] = {
    {"POST", "/api/db/enable", body<DBSwitch, setDatabase>, needs<&Deps::SetDatabase>},
    {"GET", "/api/db/engines", dbEngines, needs<&Deps::DBEngines>},
    {"GET", "/api/db/info", dbInfo, needs<&Deps::DBInfo>},
    {"GET", "/api/db/users", dbUsers, needs<&Deps::DBUsers>},
    {"POST", "/api/db/users", body<DBUserRequest, dbUserAdd>, needs<&Deps::DBUserAdd>},
    {"GET", "/api/db", dbList, needs<&Deps::DBList>},
    {"POST", "/api/db", body<DBCreateRequest, dbCreate>, needs<&Deps::DBCreate>},
    {"DELETE", "/api/db/{name}", dbDrop, needs<&Deps::DBDrop>},
    {"POST", "/api/db/{name}/backup", dbBackup, needs<&Deps::DBBackup>},
    {"POST", "/api/db/{name}/import", body<DBImportRequest, dbImport>, needs<&Deps::DBImport>},
};

}  // namespace

std::span<const Route> dbRoutes() { return kRoutes; }

}  // namespace qova::api::detail
