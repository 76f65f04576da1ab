// The two challenge solvers: HTTP-01 files under a webroot, and DNS-01 by
// hand (the operator creates the TXT record). Internal to the package.
#pragma once

#include <iosfwd>
#include <string>

#include "tlscert/acme.h"

namespace qova::tlscert {

// Writes each key authorisation to <webroot>/.well-known/acme-challenge/<token>
// (0644, folders 0755, so the web server's workers can read them) and removes
// it afterwards.
class WebrootSolver : public Solver {
 public:
  explicit WebrootSolver(std::string webroot) : webroot_(std::move(webroot)) {}
  std::string type() const override { return "http-01"; }
  qova::Status Present(const std::string& domain, const std::string& token, const std::string& keyAuth) override;
  qova::Status CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) override;

 private:
  std::string webroot_;
};

// Shows the operator the TXT record to create, waits for one line of input
// (or its end), then lets 30 seconds pass before validation; it never checks
// that the record is visible.
class manualDNSProvider : public Solver {
 public:
  manualDNSProvider(std::istream* in, std::ostream* out) : in_(in), out_(out) {}
  std::string type() const override { return "dns-01"; }
  qova::Status Present(const std::string& domain, const std::string& token, const std::string& keyAuth) override;
  qova::Status CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) override;
  std::chrono::milliseconds settle() const override { return std::chrono::seconds(30); }
  void progress(const std::string& line) override;

 private:
  std::istream* in_;
  std::ostream* out_;
};

// "_acme-challenge." before the domain, without a trailing dot.
std::string challengeRecord(const std::string& domain);

}  // namespace qova::tlscert
