// Certificates in the orchestrator: the pairs the apply step makes sure of,
// and issuance from the ACME authority after a start, on request and from
// the daily check. Issuance never holds mu_: it works on copies of the jobs
// and the layout, one run at a time under acme_mu_.
#include <filesystem>

#include "base/text.h"
#include "dezuv/dezuv.h"
#include "platform/platform.h"
#include "tlscert/tlscert.h"

namespace qova::dezuv {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::string& a, std::string_view b) { return (fs::path(a) / std::string(b)).string(); }

Status make_shared_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(sys_error(fmt::format("mkdir {}", dir), ec.value()));
  // nginx's workers read the challenge files: the folders stay open to them.
  fs::permissions(dir, fs::perms(0755), ec);
  if (ec) return fail(sys_error(fmt::format("chmod {}", dir), ec.value()));
  return {};
}

}  // namespace

bool Orchestrator::anyACME() const {
  for (const auto& s : cfg_.Sites) {
    if (s.Enabled && s.TLS.Mode == config::TLSACME) return true;
  }
  return false;
}

std::vector<Orchestrator::acmeJob> Orchestrator::acmeJobsLocked() const {
  std::vector<acmeJob> jobs;
  for (const auto& s : cfg_.Sites) {
    if (s.Enabled && s.TLS.Mode == config::TLSACME) jobs.push_back({s.Name, s.Domains, s.TLS.Email});
  }
  return jobs;
}

qova::Status Orchestrator::ensureCertificates(const engine::Layout& l) const {
  bool any_tls = false;
  for (const auto& s : cfg_.Sites) {
    if (!s.Enabled || s.TLS.Mode == config::TLSOff) continue;
    any_tls = true;
    if (auto made = tlscert::EnsureSelfSigned(paths_.CertsDir(), s.Name, s.Domains); !made) {
      return wrap(made.error(), "cert for {}", s.Name);
    }
  }
  if (any_tls) {
    // The TLS catch-all server needs a pair nginx can load, too.
    if (auto made = tlscert::EnsureSelfSigned(paths_.CertsDir(), std::string(engine::kCatchAllCertName), {"localhost"}); !made) {
      return wrap(made.error(), "cert for {}", engine::kCatchAllCertName);
    }
  }
  if (!l.ACMEChallengeDir.empty()) {
    // acme/ is shared with `tls issue`; only acme/account is private.
    if (auto st = make_shared_dir(fs::path(l.ACMEChallengeDir).parent_path().string()); !st) return st;
    if (auto st = make_shared_dir(l.ACMEChallengeDir); !st) return st;
  }
  return {};
}

Result<Orchestrator::acmeRun> Orchestrator::collectACMELocked(bool only_due, const engine::Layout* current) {
  acmeRun run;
  for (auto& job : acmeJobsLocked()) {
    auto [cert, key] = tlscert::Paths(paths_.CertsDir(), job.site);
    if (only_due && !tlscert::NeedsIssuance(cert, key, job.domains)) continue;
    run.jobs.push_back(std::move(job));
  }
  run.staging = cfg_.Profile != config::ProfileProd;
  if (current) {
    run.layout = *current;
  } else {
    auto fresh = planPHP();
    if (!fresh) return std::unexpected(fresh.error());
    auto php = started_php_ ? reuse_php_plan(*started_php_, *fresh) : Result<PHPPlan>(*fresh);
    if (!php) return std::unexpected(php.error());
    auto l = layout(*php);
    if (!l) return std::unexpected(l.error());
    run.layout = std::move(*l);
  }
  auto nginx = nginxArtifact();
  if (!nginx) return std::unexpected(nginx.error());
  run.nginx_exe = cm_->ExePath(*nginx);
  return run;
}

std::pair<int, qova::Status> Orchestrator::runACME(const acmeRun& batch) {
  std::lock_guard lock(acme_mu_);
  int issued = 0;
  qova::Status first;
  for (const auto& job : batch.jobs) {
    auto [cert, key] = tlscert::Paths(batch.layout.CertsDir, job.site);
    tlscert::ObtainRequest req{.email = job.email,
                               .domains = job.domains,
                               .webroot = joined(joined(paths_.Data, "acme"), "challenge"),
                               .account_dir = joined(joined(paths_.Data, "acme"), "account"),
                               .cert_file = cert,
                               .key_file = key,
                               .staging = batch.staging,
                               .ctx = acme_ctx_};
    if (auto st = tlscert::ObtainACME(req); !st) {
      log_.warn("ACME issuance failed (keeping self-signed)", {{"site", job.site}, {"err", st.error().message()}});
      if (first) first = st;
      continue;
    }
    log_.info("ACME certificate obtained", {{"site", job.site}});
    ++issued;
  }
  if (issued > 0) {
    auto sig = run(batch.nginx_exe, {"-p", batch.layout.NginxPrefix(), "-c", batch.layout.NginxConf(), "-s", "reload"},
                   kSignalLimit);
    if (!sig.status) log_.warn("nginx reload after ACME failed", {{"err", sig.status.error().message()}});
  }
  return {issued, first};
}

void Orchestrator::startBackgroundACMELocked(const engine::Layout& l) {
  if (!anyACME()) return;
  // Only pairs that need it are ordered: a fresh certificate from the
  // authority stays, so restarts never run into its duplicate limits.
  auto run = collectACMELocked(true, &l);
  if (!run) {
    log_.warn("ACME issuance not started", {{"err", run.error().message()}});
    return;
  }
  if (run->jobs.empty()) return;
  std::erase_if(acme_tasks_, [](ACMETask& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  acme_tasks_.push_back({std::thread([this, done, r = std::move(*run)] {
                           runACME(r);  // the outcome reaches only the log
                           done->store(true);
                         }),
                         done});
}

std::pair<int, qova::Status> Orchestrator::RenewACME() {
  Result<acmeRun> run = [&]() -> Result<acmeRun> {
    std::lock_guard lock(mu_);
    return collectACMELocked(false, nullptr);
  }();
  if (!run) return {0, std::unexpected(run.error())};
  if (run->jobs.empty()) return {0, fail(ErrorKind::Invalid, "{}", kNoACMESites)};
  return runACME(*run);
}

std::pair<int, qova::Status> Orchestrator::RenewDueACME() {
  Result<acmeRun> run = [&]() -> Result<acmeRun> {
    std::lock_guard lock(mu_);
    if (!running_ || !anyACME()) return acmeRun{};
    return collectACMELocked(true, nullptr);
  }();
  if (!run) return {0, std::unexpected(run.error())};
  if (run->jobs.empty()) return {0, {}};
  return runACME(*run);
}

}  // namespace qova::dezuv
