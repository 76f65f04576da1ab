// OpenSSL handles and the few key, PEM and encoding helpers that the
// self-signed maker and the ACME client share. Internal to the package.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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
std::string opensslError();

// A new ECDSA key on curve P-256.
Result<PKey> newP256Key();
// The key as PEM "EC PRIVATE KEY" (SEC 1).
Result<std::string> ecKeyPem(EVP_PKEY* key);
// The first PEM block of `text`, whatever its type, decoded to DER bytes.
Result<std::string> firstPemBlock(std::string_view text);
// A P-256 private key from SEC 1 DER bytes.
Result<PKey> parseP256Sec1(std::string_view der);
// A private key from PEM text of any private-key form.
Result<PKey> parsePrivateKeyPem(std::string_view pem);
// The first certificate of PEM text.
Result<Cert> parseCertPem(std::string_view pem);
// DER bytes as PEM of the type.
std::string pemEncode(std::string_view type, std::string_view der);

// Base64url without padding (RFC 4648 section 5).
std::string b64url(std::string_view bytes);
// SHA-256 digest bytes.
std::string sha256(std::string_view data);
// Only A-Z, a-z, 0-9, '-' and '_', and not empty.
bool isB64url(std::string_view s);
// An IPv4 or IPv6 address in text form: its 4 or 16 bytes; empty otherwise.
std::string ipBytes(const std::string& host);
// The subject alternative names for the hosts, in order: an IP address as
// an iPAddress entry, any other name as a dNSName. The caller frees the
// list with GENERAL_NAMES_free.
GENERAL_NAMES* sanNames(const std::vector<std::string>& hosts);

}  // namespace qova::tlscert
