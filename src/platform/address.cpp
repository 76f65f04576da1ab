#include "platform/address.h"

#include <algorithm>

namespace qova::platform {

Result<HostPort> split_host_port(std::string_view addr) {
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return fail(ErrorKind::Invalid, "address {}: missing port in address", addr);
    }
    hp.host = addr.substr(1, close - 1);
    hp.port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail(ErrorKind::Invalid, "address {}: missing port in address", addr);
    hp.host = addr.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) {
      return fail(ErrorKind::Invalid, "address {}: too many colons in address", addr);
    }
    hp.port = addr.substr(colon + 1);
  }
  bool digits = !hp.port.empty() && hp.port.size() <= 5 &&
                std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(hp.port) > 65535) return fail(ErrorKind::Invalid, "address {}: invalid port", addr);
  return hp;
}

}  // namespace qova::platform
