/*
 * Picks the Windows backend by looking its program up, without running it.
 */
#include "platform/firewall.h"

#include "platform/process.h"

namespace qova::platform {

std::string firewallBackend() {
  if (lookPath(std::string(kNetshProgram))) return std::string(kFirewallNetsh);
  return std::string(kFirewallNone);
}

}  // namespace qova::platform
