// Certificates through the daemon: a renewal on request and the daily check
// that keeps a long-running stack's certificates from running out.
#include "agent/agent.h"

namespace qova::agent {

Result<int64_t> Agent::renewTLS() {
  auto [issued, st] = orch_->RenewACME();
  // Sites issued before a failure keep their new pair; the caller sees the
  // failure.
  if (!st) return std::unexpected(st.error());
  return issued;
}

void Agent::renewDueTLS() {
  auto [issued, st] = orch_->renewDueAcme();
  if (!st) {
    log_.warn(kTLSRenewalFailed, {{"err", st.error().message()}, {"issued", issued}});
    return;
  }
  if (issued > 0) log_.info(kTLSRenewed, {{"issued", issued}});
}

void Agent::runTLSRenewal(const Context& ctx) {
  // A start issues what is due already; the check matters for a stack that
  // runs for months.
  while (!ctx.waitFor(kTLSRenewalEvery)) renewDueTLS();
}

}  // namespace qova::agent
