/*
 * Decides whether a process is up by opening TCP connections to its listen address. Both the
 * single probe and the polling loop first turn a wildcard host into a loopback one that can be
 * dialled. The loop ends on a connect, on the child's exit or at a deadline, and takes the exit
 * signal from the caller's context.
 */
#include "supervisor/health.h"

#include <algorithm>

#include "base/text.h"
#include "platform/platform.h"

namespace qova::supervisor {

namespace {

struct WildcardHost {
  std::string_view host;      // as written before ":port"
  std::string_view loopback;  // where to dial instead
};
constexpr WildcardHost kWildcards[] = {
    {"", "127.0.0.1"},
    {"0.0.0.0", "127.0.0.1"},
    {"[::]", "[::1]"},
};

}  // namespace

std::string dialAddr(const std::string& healthAddr) {
  // The last colon starts the port, since IPv6 hosts contain colons too: "[::]:8080" splits into
  // "[::]" and ":8080" and becomes "[::1]:8080".
  auto colon = healthAddr.rfind(':');
  if (colon == std::string::npos) return healthAddr;
  std::string_view host(healthAddr.data(), colon);
  for (const auto& w : kWildcards) {
    if (host == w.host) return fmt::format("{}{}", w.loopback, healthAddr.substr(colon));
  }
  return healthAddr;
}

bool accepting(const std::string& healthAddr, std::chrono::milliseconds limit) {
  return platform::dialTcp(dialAddr(healthAddr), limit).has_value();
}

Error portInUse(const std::string& healthAddr) {
  return Error(fmt::format("port {} already in use by another process", healthAddr), ErrorKind::Exists);
}

qova::Status waitHealthy(const std::string& name, const std::string& healthAddr, Duration limit, const Context& done) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + limit;
  const std::string addr = dialAddr(healthAddr);
  auto exited = [&] { return fail("{} exited before becoming healthy", name); };
  const auto fastUntil = SteadyClock::now() + kHealthFastWindow;
  for (;;) {
    if (done.done()) return exited();
    if (platform::dialTcp(addr, kHealthDial)) {
      // Someone else's listener on the port would answer too: the start only
      // counts while our own child is still alive.
      if (done.done()) return exited();
      return {};
    }
    // Checked only after a failed dial, so even a zero limit gets one probe, and the total wait
    // can overrun the limit by a dial or a poll pause.
    if (SteadyClock::now() > deadline) {
      return fail(ErrorKind::Timeout, "{} not healthy on {} within {}", name, healthAddr, durationText(limit));
    }
    done.waitFor(SteadyClock::now() < fastUntil ? kHealthFastPoll : kHealthPoll);
  }
}

}  // namespace qova::supervisor
