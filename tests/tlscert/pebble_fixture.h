// A private ACME authority for tests: Debian's pebble with its own config
// and TLS certificate (made with openssl), and pebble-challtestsrv as its DNS
// server (every name resolves to 127.0.0.1; DNS-01 TXT records set through
// its management API). All on free ports; the two processes end with the
// fixture.
#pragma once

#include <sys/types.h>

#include <string>

#include "testsupport.h"

namespace qova::tlscert::testing {

class Pebble {
 public:
  // `httpPort`: where pebble sends HTTP-01 validations. `nonceReject`:
  // percentage of nonces refused. None by default: a refused nonce makes the
  // client post again, and the tests that count orders would count it twice.
  explicit Pebble(int httpPort, int nonceReject = 0);
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  // Empty when both servers answer; else why not.
  const std::string& failure() const { return failure_; }
  std::string directory() const;                                              // https://127.0.0.1:<port>/dir
  std::string caBundle() const { return (dir_.path() / "ca.pem").string(); }  // trusts pebble's own TLS
  // Points the client at this authority (the two test variables).
  void use() const;
  // PEM of the root that signs the issued certificates.
  std::string issuingRoot() const;
  // Sets (or clears) a TXT record in the fake DNS.
  void setTxt(const std::string& host, const std::string& value) const;
  // New orders seen so far (from pebble's log).
  int orders() const;
  std::string log() const;

 private:
  qova::testing::TempDir dir_;
  int acmePort_ = 0, mgmtPort_ = 0, dnsPort_ = 0, challMgmtPort_ = 0;
  pid_t pebble_ = -1, chall_ = -1;
  std::string failure_;
};

// Skips (or fails in CI) unless root and pebble are here.
#define QOVA_REQUIRE_PEBBLE() QOVA_REQUIRE_PROGRAMS("pebble", "pebble-challtestsrv", "openssl", "curl")

}  // namespace qova::tlscert::testing
