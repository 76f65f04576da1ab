// OpenSSL handles and the few key, PEM and encoding helpers that the
// self-signed maker and the ACME client share. Internal to the package.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qova::tlscert {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The reason OpenSSL left on its error queue (the queue is emptied).
std::string openssl_error();

// A new ECDSA key on curve P-256.
Result<PKey> new_p256_key();
// The key as PEM "EC PRIVATE KEY" (SEC 1).
Result<std::string> ec_key_pem(EVP_PKEY* key);
// The first PEM block of `text`, whatever its type, decoded to DER bytes.
Result<std::string> first_pem_block(std::string_view text);
// A P-256 private key from SEC 1 DER bytes.
Result<PKey> parse_p256_sec1(std::string_view der);
// A private key from PEM text of any private-key form.
Result<PKey> parse_private_key_pem(std::string_view pem);
// The first certificate of PEM text.
Result<Cert> parse_cert_pem(std::string_view pem);
// DER bytes as PEM of the type.
std::string pem_encode(std::string_view type, std::string_view der);

// Base64url without padding (RFC 4648 section 5).
std::string b64url(std::string_view bytes);
// SHA-256 digest bytes.
std::string sha256(std::string_view data);
// Only A-Z, a-z, 0-9, '-' and '_', and not empty.
bool is_b64url(std::string_view s);
// An IPv4 or IPv6 address in text form: its 4 or 16 bytes; empty otherwise.
std::string ip_bytes(const std::string& host);

}  // namespace qova::tlscert
