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

std::string DialAddr(const std::string& health_addr) {
  auto colon = health_addr.rfind(':');
  if (colon == std::string::npos) return health_addr;
  std::string_view host(health_addr.data(), colon);
  for (const auto& w : kWildcards) {
    if (host == w.host) return fmt::format("{}{}", w.loopback, health_addr.substr(colon));
  }
  return health_addr;
}

bool Accepting(const std::string& health_addr, std::chrono::milliseconds limit) {
  return platform::dial_tcp(DialAddr(health_addr), limit).has_value();
}

Error PortInUse(const std::string& health_addr) {
  return Error(fmt::format("port {} already in use by another process", health_addr), ErrorKind::Exists);
}

qova::Status WaitHealthy(const std::string& name, const std::string& health_addr, Duration limit,
                         const Context& done) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + limit;
  const std::string addr = DialAddr(health_addr);
  auto exited = [&] { return fail("{} exited before becoming healthy", name); };
  // A server opens its port a few milliseconds after it starts: probe at
  // once, then after a short delay that doubles up to the poll interval.
  auto delay = kHealthFirstDelay;
  for (;;) {
    if (done.done()) return exited();
    if (platform::dial_tcp(addr, kHealthDial)) {
      // Someone else's listener on the port would answer too: the start only
      // counts while our own child is still alive.
      if (done.done()) return exited();
      return {};
    }
    if (SteadyClock::now() > deadline) {
      return fail(ErrorKind::Timeout, "{} not healthy on {} within {}", name, health_addr,
                  duration_text(limit));
    }
    done.wait_for(delay);
    delay = std::min(delay * 2, kHealthPoll);
  }
}

}  // namespace qova::supervisor
