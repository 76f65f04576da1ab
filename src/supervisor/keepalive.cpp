#include "supervisor/keepalive.h"

#include <algorithm>

#include "supervisor/managed.h"

namespace qova::supervisor {

Duration nextBackoff(Duration previous, Duration uptime) {
  if (uptime > kStableUptime || previous <= Duration::zero()) return kFirstBackoff;
  if (previous >= kMaxBackoff) return kMaxBackoff;
  return std::min(previous * 2, kMaxBackoff);
}

void keepAliveRestart(const std::shared_ptr<Shared>& sh, const std::shared_ptr<Managed>& rec, Duration delay,
                      uint64_t generation, Context wake) {
  sh->clock.sleep(delay, wake);
  {
    std::lock_guard lock(rec->mu);
    if (rec->shutdown || rec->generation != generation || rec->state == kRunning) return;
  }
  // The generation is checked again inside the start, under the same lock
  // hold that launches the child, so a stop between here and there wins.
  auto started = startManaged(sh, rec, generation);
  if (!started) {
    sh->log.warn("keep-alive restart failed", {{"name", rec->spec.Name}, {"err", started.error().message()}});
  } else if (*started) {
    sh->log.info("keep-alive restarted", {{"name", rec->spec.Name}});
  }
}

}  // namespace qova::supervisor
