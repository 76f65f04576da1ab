// Package tlscert makes and keeps the certificates that nginx serves: self-signed
// pairs for sites that have none (or whose certificate runs out), and
// certificates from an ACME authority through our own small RFC 8555 client.
// It owns the files it is pointed at (certificate, key, account key, challenge
// files) and nothing else: it never starts, stops or signals a server.
#pragma once

#include <chrono>
#include <cstdio>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qova::tlscert {

// The authority's two directories.
inline constexpr std::string_view kProductionDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kStagingDirectory = "https://acme-staging-v02.api.letsencrypt.org/directory";

// Test hooks, read by this package only: a directory address that replaces
// both of the above, and a PEM bundle of extra trusted authorities for it
// (a local test authority's own certificate). Unset in production.
inline constexpr std::string_view kTestDirectoryEnv = "QOVA_TEST_ACME_DIRECTORY";
inline constexpr std::string_view kTestCABundleEnv = "QOVA_TEST_ACME_CA_BUNDLE";

// The directory an order goes to: `testDirectory` (the test hook's value)
// when set, else staging's or production's.
std::string acmeDirectory(bool staging, std::string_view testDirectory);

// A certificate is kept while more than this is left of it.
inline constexpr std::chrono::hours kRenewBefore{24 * 30};

inline constexpr std::string_view kNoHosts = "at least one domain is required";
inline constexpr std::string_view kNoEmail = "acme: email is required";
inline constexpr std::string_view kNoDomains = "acme: at least one domain is required";

// (certificate path, key path): name + ".crt" and name + ".key" in dir.
std::pair<std::string, std::string> Paths(const std::string& dir, const std::string& name);

// Makes sure the certificate at Paths(dir, name) has more than 30 days left
// and that the key beside it belongs to it; otherwise writes a new
// self-signed pair for `hosts` (the first is the common name). A present,
// fresh certificate is kept whatever its names or issuer. A key file with
// group or other access is tightened to 0600.
// Errors: "at least one domain is required" (only when a new pair is
// needed), "generate key: ...", "create certificate: ...", file errors.
Result<std::pair<std::string, std::string>> EnsureSelfSigned(const std::string& dir, const std::string& name,
                                                             const std::vector<std::string>& hosts);

// Whether the pair needs an order from the authority: the certificate is
// missing or unreadable, signed by itself, lacks one of `domains`, has 30
// days or less left, or the key does not belong to it.
bool needsIssuance(const std::string& cert, const std::string& key, const std::vector<std::string>& domains);

// One ACME order. Fields in the order the operation takes them.
struct ObtainRequest {
  std::string email{};
  std::vector<std::string> domains{};  // the first is the subject
  std::string webroot{};               // HTTP-01 files go under <webroot>/.well-known/acme-challenge
  std::string accountDir{};            // holds account.key
  std::string certFile{};
  std::string keyFile{};
  bool staging = false;
  bool manualDns = false;       // DNS-01 by hand instead of HTTP-01
  std::istream* in = nullptr;   // the operator's answers (manual DNS-01 only)
  std::ostream* out = nullptr;  // the operator's screen; standard output when null
  // Ends waits and requests early (the daemon's shutdown).
  Context ctx = Context::background();
};

// One order for all domains, written to certFile (the certificate and its
// chain, 0644) and keyFile (a fresh P-256 key, 0600), both replaced at once
// only after the whole order succeeded, so a failure or a crash leaves the
// previous pair. Creates the account folder (0700; missing parents 0755)
// and, for HTTP-01, the webroot (0755).
// Errors: "acme: email is required", "acme: at least one domain is
// required", "acme register: ...", "acme obtain: ...", file errors.
qova::Status ObtainACME(const ObtainRequest& req);

}  // namespace qova::tlscert
