/*
 * Splits address text into host and port and tells loopback addresses from others, working on the
 * text alone with no name lookup. The two functions fit together: splitting strips the brackets
 * from an IPv6 host, and the loopback test needs it without them.
 */
#include "platform/address.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace qova::platform {

Result<HostPort> splitHostPort(std::string_view addr) {
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    // In "[::1]:80" the bracket closes at index 4 and a colon must follow at 5; the host is then
    // "::1" and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return fail(ErrorKind::Invalid, "address {}: missing port in address", addr);
    }
    hp.host = addr.substr(1, close - 1);
    hp.port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail(ErrorKind::Invalid, "address {}: missing port in address", addr);
    hp.host = addr.substr(0, colon);
    // The split is at the last colon, so "::1:80" would leave "::1" as host. A bare IPv6 address
    // is ambiguous and needs brackets.
    if (hp.host.find(':') != std::string::npos) {
      return fail(ErrorKind::Invalid, "address {}: too many colons in address", addr);
    }
    hp.port = addr.substr(colon + 1);
  }
  // At most five digits keeps stoi within range: 99999 still converts and is then refused as above
  // 65535.
  bool digits = !hp.port.empty() && hp.port.size() <= 5 &&
                std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(hp.port) > 65535) return fail(ErrorKind::Invalid, "address {}: invalid port", addr);
  return hp;
}

std::optional<bool> ipIsLoopback(const std::string& host) {
  unsigned char v4[4];
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, host.c_str(), v6) != 1) return std::nullopt;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoopback, 16) == 0) return true;
  return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
}

}  // namespace qova::platform
