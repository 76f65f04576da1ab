// Routes for the stack, sites, components, tools, jobs and settings: each
// decodes its body, calls one operation of `Deps` and writes the reply.
#include <chrono>

#include "api/routes.h"
#include "base/context.h"
#include "base/text.h"

namespace qova::api::detail {
namespace {

// The exact bytes a detached operation answers with on success.
constexpr std::string_view kDetachedOK = R"({"status":"ok"})";
constexpr auto kDetachedDeadline = std::chrono::minutes(30);

// Runs an operation to completion on the request's thread under a deadline
// of its own: a client that goes away does not cancel a stack start.
void runDetached(Response& res, const std::function<qova::Status(Context)>& op) {
  if (!available(op, res)) return;
  Context ctx = Context::background().with_timeout(kDetachedDeadline);
  auto result = op(ctx);
  ctx.cancel();  // releases the deadline
  if (!result) {
    writeErr(res, 500, result.error());
    return;
  }
  res.status = 200;
  res.body = std::string(kDetachedOK);
}

// Decodes the body or answers 400 with the decoder's message.
bool decode(const Request& req, Response& res, std::initializer_list<BodyField> fields) {
  if (auto ok = decode_body(req.body, fields); !ok) {
    writeErr(res, 400, ok.error());
    return false;
  }
  return true;
}

// Answers the status reply after a successful operation, else `failure`.
void status_after(const Api& api, Response& res, const qova::Status& result, int failure) {
  if (!result) {
    writeErr(res, failure, result.error());
    return;
  }
  writeJSON(res, 200, buildStatus(api.deps));
}

void ok_after(Response& res, const qova::Status& result) {
  if (!result) {
    writeErr(res, 400, result.error());
    return;
  }
  writeJSON(res, 200, sorted_object({{"ok", true}}));
}

// The status reply after an operation that takes one name from the path.
Handler named_status(std::shared_ptr<Api> api, std::function<qova::Status(std::string)> Deps::*field) {
  return [api, field](Request& req, Response& res) {
    const auto& op = api->deps.*field;
    if (!available(op, res)) return;
    status_after(*api, res, op(req.param("name")), 400);
  };
}

// {"ok": true} after an operation that takes one name from the path.
Handler named_ok(std::shared_ptr<Api> api, std::function<qova::Status(std::string)> Deps::*field) {
  return [api, field](Request& req, Response& res) {
    const auto& op = api->deps.*field;
    if (!available(op, res)) return;
    ok_after(res, op(req.param("name")));
  };
}

// The status reply after an operation without arguments; 500 on failure.
Handler stack_action(std::shared_ptr<Api> api, std::function<qova::Status()> Deps::*field) {
  return [api, field](Request&, Response& res) {
    const auto& op = api->deps.*field;
    if (!available(op, res)) return;
    status_after(*api, res, op(), 500);
  };
}

// Only the body's `dry_run` is read. A body that says nothing (empty) asks
// for the real hardening; a body that is present but cannot be read is
// refused, so a garbled dry-run request never changes the installation.
Handler harden(std::shared_ptr<Api> api) {
  return [api](Request& req, Response& res) {
    const auto& op = api->deps.SecurityHarden;
    if (!available(op, res)) return;
    bool dry_run = false;
    if (!is_blank(req.body) && !decode(req, res, {{"dry_run", &dry_run}})) return;
    auto result = op(dry_run);
    if (!result) {
      writeErr(res, 400, result.error());
      return;
    }
    writeJSON(res, 200, Json(*result));
  };
}

}  // namespace

void add_stack_routes(Router& router, const std::shared_ptr<Api>& api) {
  router.handle("POST", "/api/dezuv/up", [api](Request&, Response& res) { runDetached(res, api->deps.Up); });
  router.handle("POST", "/api/dezuv/down", stack_action(api, &Deps::Down));
  router.handle("POST", "/api/dezuv/reload", stack_action(api, &Deps::Reload));
  router.handle("POST", "/api/components/install",
                [api](Request&, Response& res) { runDetached(res, api->deps.InstallComponents); });

  router.handle("GET", "/api/components", [api](Request&, Response& res) {
    if (!available(api->deps.Catalog, res)) return;
    writeJSON(res, 200, sorted_object({{"components", list_json(api->deps.Catalog())}}));
  });

  router.handle("POST", "/api/components/use", [api](Request& req, Response& res) {
    if (!available(api->deps.UseVersion, res)) return;
    std::string component, version;
    if (!decode(req, res, {{"component", &component}, {"version", &version}})) return;
    status_after(*api, res, api->deps.UseVersion(component, version), 400);
  });

  router.handle("GET", "/api/components/updates", [api](Request&, Response& res) {
    if (!available(api->deps.CheckUpdates, res)) return;
    writeJSON(res, 200, sorted_object({{"updates", list_json(api->deps.CheckUpdates())}}));
  });

  router.handle("POST", "/api/components/update", [api](Request& req, Response& res) {
    if (!available(api->deps.UpdateComponent, res)) return;
    std::string component, channel;
    if (!decode(req, res, {{"component", &component}, {"channel", &channel}})) return;
    auto report = api->deps.UpdateComponent(component, channel);
    if (!report) return writeErr(res, 400, report.error());
    writeJSON(res, 200, Json(*report));
  });

  router.handle("POST", "/api/components/rollback", [api](Request& req, Response& res) {
    if (!available(api->deps.RollbackComponent, res)) return;
    std::string component;
    if (!decode(req, res, {{"component", &component}})) return;
    auto report = api->deps.RollbackComponent(component);
    if (!report) return writeErr(res, 400, report.error());
    writeJSON(res, 200, Json(*report));
  });

  // The fleet and node routes join the table here once the fleet's
  // operations exist.

  router.handle("GET", "/api/workers", [api](Request&, Response& res) {
    if (!available(api->deps.ListJobs, res)) return;
    Jobs jobs = api->deps.ListJobs();
    writeJSON(res, 200, sorted_object({{"workers", list_json(jobs.workers)}, {"cron", list_json(jobs.cron)}}));
  });

  router.handle("POST", "/api/workers", [api](Request& req, Response& res) {
    if (!available(api->deps.AddWorker, res)) return;
    std::string name, dir, runtime, site;
    std::vector<std::string> command, env;
    if (!decode(req, res,
                {{"name", &name}, {"command", &command}, {"dir", &dir}, {"env", &env}, {"runtime", &runtime}, {"site", &site}}))
      return;
    ok_after(res, api->deps.AddWorker(name, command, dir, env, runtime, site));
  });

  router.handle("DELETE", "/api/workers/{name}", named_ok(api, &Deps::RemoveWorker));

  router.handle("POST", "/api/cron", [api](Request& req, Response& res) {
    if (!available(api->deps.AddCron, res)) return;
    std::string name, schedule, dir, runtime, site;
    std::vector<std::string> command, env;
    if (!decode(req, res,
                {{"name", &name},
                 {"command", &command},
                 {"schedule", &schedule},
                 {"dir", &dir},
                 {"env", &env},
                 {"runtime", &runtime},
                 {"site", &site}}))
      return;
    ok_after(res, api->deps.AddCron(name, command, schedule, dir, env, runtime, site));
  });

  router.handle("DELETE", "/api/cron/{name}", named_ok(api, &Deps::RemoveCron));

  router.handle("POST", "/api/profile", [api](Request& req, Response& res) {
    if (!available(api->deps.SetProfile, res)) return;
    std::string profile;
    if (!decode(req, res, {{"profile", &profile}})) return;
    status_after(*api, res, api->deps.SetProfile(profile), 400);
  });

  router.handle("POST", "/api/tools/{name}/enable", named_status(api, &Deps::EnableTool));
  router.handle("POST", "/api/tools/{name}/disable", named_status(api, &Deps::DisableTool));

  router.handle("GET", "/api/sites", [api](Request&, Response& res) {
    if (!available(api->deps.Snapshot, res)) return;
    writeJSON(res, 200, sorted_object({{"sites", site_rows(api->deps.Snapshot().Sites)}}));
  });

  router.handle("POST", "/api/sites", [api](Request& req, Response& res) {
    if (!available(api->deps.AddSite, res)) return;
    sites::AddOptions o;
    std::string engine, tls;
    if (!decode(req, res,
                {{"name", &o.Name},
                 {"domains", &o.Domains},
                 {"root", &o.Root},
                 {"engine", &engine},
                 {"php_version", &o.PHPVersion},
                 {"db_engine", &o.DBEngine},
                 {"tls", &tls},
                 {"tls_email", &o.TLSEmail},
                 {"app_command", &o.AppCommand},
                 {"app_port", &o.AppPort},
                 {"app_dir", &o.AppDir},
                 {"app_runtime", &o.AppRuntime},
                 {"app_requirements", &o.AppRequirements},
                 {"app_python", &o.AppPython}}))
      return;
    o.Engine = engine;
    o.TLS = tls;
    o.Scaffold = false;
    o.AppEnv.clear();
    auto site = api->deps.AddSite(std::move(o));
    if (!site) return writeErr(res, 400, site.error());
    writeJSON(res, 201, site_status(*site));
  });

  router.handle("POST", "/api/apps/provision", [api](Request& req, Response& res) {
    if (!available(api->deps.ProvisionApp, res)) return;
    ProvisionRequest p;
    if (!decode(req, res,
                {{"name", &p.name},
                 {"template", &p.template_name},
                 {"domains", &p.domains},
                 {"php_version", &p.php_version},
                 {"db_engine", &p.db_engine},
                 {"local", &p.local}}))
      return;
    auto result = api->deps.ProvisionApp(std::move(p));
    if (!result) return writeErr(res, 400, result.error());
    writeJSON(res, 201, Json(*result));
  });

  router.handle("DELETE", "/api/sites/{name}", [api](Request& req, Response& res) {
    if (!available(api->deps.RemoveSite, res)) return;
    if (auto ok = api->deps.RemoveSite(req.param("name")); !ok) return writeErr(res, 400, ok.error());
    res.status = 204;
    res.body.clear();
  });

  router.handle("GET", "/api/security/audit", [api](Request&, Response& res) {
    if (!available(api->deps.SecurityAudit, res)) return;
    writeJSON(res, 200, sorted_object({{"findings", list_json(api->deps.SecurityAudit())}}));
  });

  router.handle("POST", "/api/security/harden", harden(api));

  router.handle("GET", "/api/telemetry", [api](Request&, Response& res) {
    if (!available(api->deps.TelemetryInfo, res)) return;
    auto info = api->deps.TelemetryInfo();
    if (!info) return writeErr(res, 400, info.error());
    std::vector<std::pair<std::string, Json>> members;
    if (info->is_object())
      for (auto it = info->begin(); it != info->end(); ++it) members.emplace_back(it.key(), it.value());
    writeJSON(res, 200, sorted_object(std::move(members)));
  });

  router.handle("POST", "/api/telemetry", [api](Request& req, Response& res) {
    if (!available(api->deps.SetTelemetry, res)) return;
    bool enabled = false;
    if (!decode(req, res, {{"enabled", &enabled}})) return;
    if (auto ok = api->deps.SetTelemetry(enabled); !ok) return writeErr(res, 400, ok.error());
    writeJSON(res, 200, sorted_object({{"enabled", enabled}}));
  });

  router.handle("POST", "/api/telemetry/reset-id", [api](Request&, Response& res) {
    if (!available(api->deps.ResetTelemetryID, res)) return;
    auto id = api->deps.ResetTelemetryID();
    if (!id) return writeErr(res, 400, id.error());
    writeJSON(res, 200, sorted_object({{"instance_id", *id}}));
  });

  router.handle("POST", "/api/security/waf", [api](Request& req, Response& res) {
    if (!available(api->deps.SetWAF, res)) return;
    std::string waf;
    if (!decode(req, res, {{"waf", &waf}})) return;
    status_after(*api, res, api->deps.SetWAF(waf), 400);
  });

  router.handle("GET", "/api/tune", [api](Request&, Response& res) {
    if (!available(api->deps.Tune, res)) return;
    auto [resources, recommendation] = api->deps.Tune();
    writeJSON(res, 200,
              sorted_object({{"resources", Json(resources)}, {"recommendation", Json(recommendation)}}));
  });

  router.handle("POST", "/api/tls/renew", [api](Request&, Response& res) {
    if (!available(api->deps.RenewTLS, res)) return;
    auto issued = api->deps.RenewTLS();
    if (!issued) return writeErr(res, 400, issued.error());
    writeJSON(res, 200, sorted_object({{"issued", *issued}}));
  });
}

}  // namespace qova::api::detail
