// Certificates in the orchestrator: the pairs the apply step makes sure of,
// and issuance from the ACME authority after a start, on request and from
// the daily check. Issuance never holds mu_: it works on copies of the jobs
// and the layout, one run at a time under acme_mu_.
#include <filesystem>

#include "base/file.h"
#include "base/text.h"
#include "dezuv/dezuv.h"
#include "dezuv/folders.h"
#include "platform/platform.h"
#include "tlscert/tlscert.h"

namespace qova::dezuv {

namespace fs = std::filesystem;

bool Orchestrator::anyACME() const {
  for (const auto& s : cfg_.Sites) {
    if (s.Enabled && s.TLS.Mode == config::kTlsacme) return true;
  }
  return false;
}

// Name, domains and address are copied, so the jobs stay valid after mu_ is released and SetConfig
// replaces cfg_.
std::vector<Orchestrator::acmeJob> Orchestrator::acmeJobsLocked() const {
  std::vector<acmeJob> jobs;
  for (const auto& s : cfg_.Sites) {
    if (s.Enabled && s.TLS.Mode == config::kTlsacme) jobs.push_back({s.Name, s.Domains, s.TLS.Email});
  }
  return jobs;
}

qova::Status Orchestrator::ensureCertificates(const engine::Layout& l) const {
  bool anyTls = false;
  for (const auto& s : cfg_.Sites) {
    // Sites in acme mode are not skipped: they need a pair that nginx can load before the
    // authority has issued one, and they keep it if issuance fails.
    if (!s.Enabled || s.TLS.Mode == config::kTlsOff) continue;
    anyTls = true;
    if (auto made = tlscert::EnsureSelfSigned(paths_.CertsDir(), s.Name, s.Domains); !made) {
      return wrap(made.error(), "cert for {}", s.Name);
    }
  }
  if (anyTls) {
    // The TLS catch-all server needs a pair nginx can load, too.
    if (auto made = tlscert::EnsureSelfSigned(paths_.CertsDir(), std::string(engine::kCatchAllCertName), {"localhost"});
        !made) {
      return wrap(made.error(), "cert for {}", engine::kCatchAllCertName);
    }
  }
  // The parent is made first and by its own call, so that it gets the open mode as well and not
  // just the challenge folder inside it.
  if (!l.ACMEChallengeDir.empty()) {
    // acme/ is shared with `tls issue`; only acme/account is private.
    if (auto st = makeOpenDir(fs::path(l.ACMEChallengeDir).parent_path().string()); !st) return st;
    if (auto st = makeOpenDir(l.ACMEChallengeDir); !st) return st;
  }
  return {};
}

Result<Orchestrator::AcmeRun> Orchestrator::collectACMELocked(bool onlyDue, const engine::Layout* current) {
  AcmeRun run;
  for (auto& job : acmeJobsLocked()) {
    auto [cert, key] = tlscert::Paths(paths_.CertsDir(), job.site);
    if (onlyDue && !tlscert::needsIssuance(cert, key, job.domains)) continue;
    run.jobs.push_back(std::move(job));
  }
  // Every profile except prod orders from the staging authority.
  run.staging = cfg_.Profile != config::kProfileProd;
  // A start passes the layout it has just applied. The renewal calls pass null, and the layout is
  // worked out again from the configuration copy.
  if (current) {
    run.layout = *current;
  } else {
    auto fresh = planPHP();
    if (!fresh) return std::unexpected(fresh.error());
    // While a PHP plan is recorded as started, the new plan is matched against it, so the layout
    // refers to the FastCGI servers that are running.
    auto php = startedPhp_ ? reusePhpPlan(*startedPhp_, *fresh) : Result<PHPPlan>(*fresh);
    if (!php) return std::unexpected(php.error());
    auto l = layout(*php);
    if (!l) return std::unexpected(l.error());
    run.layout = std::move(*l);
  }
  auto nginx = nginxArtifact();
  if (!nginx) return std::unexpected(nginx.error());
  run.nginxExe = cm_->ExePath(*nginx);
  return run;
}

// Uses the copied batch and members that are not guarded by mu_, so a slow authority does not hold
// up starts, stops or queries. One failed job does not end the run: if the second of three fails,
// the result is a count of 2 with the second job's error, and nginx is reloaded once.
std::pair<int, qova::Status> Orchestrator::runACME(const AcmeRun& batch) {
  std::lock_guard lock(acmeMu_);
  int issued = 0;
  qova::Status first;
  for (const auto& job : batch.jobs) {
    auto [cert, key] = tlscert::Paths(batch.layout.CertsDir, job.site);
    tlscert::ObtainRequest req{.email = job.email,
                               .domains = job.domains,
                               .webroot = joined(joined(paths_.Data, "acme"), "challenge"),
                               .accountDir = joined(joined(paths_.Data, "acme"), "account"),
                               .certFile = cert,
                               .keyFile = key,
                               .staging = batch.staging,
                               .ctx = acmeCtx_};
    if (auto st = tlscert::ObtainACME(req); !st) {
      log_.warn("ACME issuance failed (keeping self-signed)", {{"site", job.site}, {"err", st.error().message()}});
      // A Status is true while it holds no error, so only the first failure is stored and later
      // ones are just logged.
      if (first) first = st;
      continue;
    }
    log_.info("ACME certificate obtained", {{"site", job.site}});
    ++issued;
  }
  // nginx keeps serving the certificates it loaded until it is told to reload; with nothing issued
  // there is nothing to pick up.
  if (issued > 0) {
    auto sig = run(batch.nginxExe, {"-p", batch.layout.NginxPrefix(), "-c", batch.layout.NginxConf(), "-s", "reload"},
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
  // Finished threads are joined before their entries go, because destroying a joinable std::thread
  // ends the program. The flag is set as the thread's last step, so the join hardly waits even
  // though mu_ is held; running tasks are left alone.
  std::erase_if(acmeTasks_, [](ACMETask& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  // The flag is shared because entries of acmeTasks_ move when the vector grows or is pruned, so
  // the thread could not keep a pointer into its own entry.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread owns its batch but uses this, so the orchestrator must outlive it. It starts while
  // the caller holds mu_ and never takes that lock itself.
  acmeTasks_.push_back({std::thread([this, done, r = std::move(*run)] {
                          runACME(r);  // the outcome reaches only the log
                          done->store(true);
                        }),
                        done});
}

std::pair<int, qova::Status> Orchestrator::RenewACME() {
  // The lambda limits mu_ to the collecting step. It is free again before runACME takes acmeMu_,
  // which keeps the two locks from being held together here.
  Result<AcmeRun> run = [&]() -> Result<AcmeRun> {
    std::lock_guard lock(mu_);
    return collectACMELocked(false, nullptr);
  }();
  if (!run) return {0, std::unexpected(run.error())};
  if (run->jobs.empty()) return {0, fail(ErrorKind::Invalid, "{}", kNoACMESites)};
  return runACME(*run);
}

std::pair<int, qova::Status> Orchestrator::renewDueAcme() {
  Result<AcmeRun> run = [&]() -> Result<AcmeRun> {
    std::lock_guard lock(mu_);
    // A stopped stack yields an empty batch, which the check below turns into a count of 0 with
    // success. RenewACME has no such test and also issues while the stack is stopped.
    if (!running_ || !anyACME()) return AcmeRun{};
    return collectACMELocked(true, nullptr);
  }();
  if (!run) return {0, std::unexpected(run.error())};
  // Nothing due is the normal daily outcome and not an error, unlike in RenewACME, where an empty
  // batch means that no enabled site uses ACME.
  if (run->jobs.empty()) return {0, {}};
  return runACME(*run);
}

}  // namespace qova::dezuv
