// Our own small RFC 8555 client: JWS (ES256) over the account key, nonces
// with a retry on badNonce, account registration, one order with its
// authorisations and challenges, finalisation and the certificate download.
// Internal to the package; ObtainACME drives it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "tlscert/keys.h"
#include "tlscert/transport.h"

namespace qova::tlscert {

// Answers one kind of challenge for the client.
class Solver {
 public:
  virtual ~Solver() = default;
  virtual std::string type() const = 0;  // "http-01" or "dns-01"
  // Makes the answer available; `keyAuth` is token "." thumbprint.
  virtual qova::Status Present(const std::string& domain, const std::string& token, const std::string& keyAuth) = 0;
  virtual qova::Status CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) = 0;
  // How long to wait after Present before asking the authority to look.
  virtual std::chrono::milliseconds settle() const { return std::chrono::milliseconds(0); }
  // One line of progress for an operator who waits at the screen; silent
  // unless the solver talks to one.
  virtual void progress(const std::string& /*line*/) {}
};

// The account holder: the contact address, the registration (the account's
// address once registered) and the account key.
struct acmeUser {
  std::string email;
  std::string reg;
  PKey key;
  const std::string& GetEmail() const { return email; }
  const std::string& GetRegistration() const { return reg; }
  EVP_PKEY* GetPrivateKey() const { return key.get(); }
};

// JWS pieces, exposed for tests.
// The public JWK of a P-256 key, members in lexicographic order.
nlohmann::json jwk(EVP_PKEY* key);
// RFC 7638 thumbprint, base64url.
std::string thumbprint(EVP_PKEY* key);
// Flattened JWS of `payload` ("" for POST-as-GET) with the protected header.
Result<std::string> signJws(EVP_PKEY* key, const nlohmann::json& protectedHeader, const std::string& payload);
// The DNS-01 TXT value for a key authorisation.
std::string dns01Value(const std::string& keyAuth);

class AcmeClient {
 public:
  AcmeClient(acmeUser& user, std::unique_ptr<Transport> http, std::string directoryUrl, Context ctx);

  // Reads the directory. Failure is returned unchanged.
  qova::Status Setup();
  // newAccount with the terms agreed; for a known key the authority answers
  // with the existing account.
  qova::Status Register();
  // One order for the domains, answered by the solver; returns the PEM
  // chain issued for `certKey` (a CSR for it is sent).
  Result<std::string> obtain(const std::vector<std::string>& domains, Solver& solver, EVP_PKEY* certKey);

 private:
  // A signed POST (payload "" is POST-as-GET), retried with a fresh nonce
  // when the authority answers badNonce. Problem documents become errors.
  Result<HttpResponse> post(const std::string& url, const std::string& payload, bool useJwk = false,
                            const std::string& accept = "");
  Result<std::string> nonce();
  qova::Status authorize(const std::string& authzUrl, Solver& solver);
  // Polls `url` (POST-as-GET) until its status leaves `pending`/`processing`.
  // `report`, when given, hears the status the first time and whenever it
  // changes, and at least every few seconds while it stays.
  Result<nlohmann::json> poll(const std::string& url, const std::vector<std::string>& waiting,
                              const std::function<void(const std::string& status)>& report = {});
  bool sleepFor(std::chrono::milliseconds d) const;

  acmeUser& user_;
  std::unique_ptr<Transport> http_;
  std::string directoryUrl_;
  Context ctx_;
  nlohmann::json dir_;
  std::string nonce_;
  std::chrono::milliseconds retryAfter_{0};
};

}  // namespace qova::tlscert
