/*
 * Wraps OpenSSL's C interface so that callers deal only in std::string, owning pointers and
 * Result. PEM text passes through memory BIOs, and binary data such as DER, digests and IP
 * addresses is carried as bytes in std::string. Failures that callers can expect, such as text
 * that is not PEM or a host that is not an IP address, clear OpenSSL's error queue so that they do
 * not colour a later message.
 */
#include "tlscert/keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "base/base64.h"

namespace qova::tlscert {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The bytes belong to the BIO and are not zero-terminated, so they are copied by length before the
// BIO is freed.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// The BIO reads straight from the caller's memory without copying, so `text` must outlive it.
Bio readBio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

}  // namespace

std::string opensslError() {
  // Takes the oldest entry, usually nearest the root cause; the rest are dropped below so they
  // cannot be blamed for a later failure.
  unsigned long code = ERR_get_error();
  std::string why;
  if (code == 0) {
    why = "unknown openssl failure";
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    why = buf;
  }
  ERR_clear_error();
  return why;
}

Result<PKey> newP256Key() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return fail(Error(opensslError()));
  return key;
}

Result<std::string> ecKeyPem(EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_mem()));
  // The null cipher means the key is written unencrypted. The traditional form is chosen because
  // loadOrCreateAccountKey reads the file back through parseP256Sec1.
  if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(Error(opensslError()));
  }
  return bioText(out.get());
}

Result<std::string> firstPemBlock(std::string_view text) {
  Bio in = readBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!in || PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return fail(ErrorKind::Invalid, "no PEM block");
  }
  // PEM_read_bio allocates name, header and data, so the bytes are copied out and all three are
  // freed here.
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

Result<PKey> parseP256Sec1(std::string_view der) {
  // d2i_PrivateKey moves the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return fail(ErrorKind::Invalid, "not an EC private key: {}", opensslError());
  char curve[64] = {0};
  size_t n = 0;
  // The decoder accepts other EC curves too, but jwk and signJws rely on 32-byte numbers, so the
  // curve is checked by OpenSSL's name for P-256.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &n) != 1 ||
      std::string_view(curve) != "prime256v1") {
    ERR_clear_error();
    return fail(ErrorKind::Invalid, "not a P-256 key");
  }
  return key;
}

Result<PKey> parsePrivateKeyPem(std::string_view pem) {
  Bio in = readBio(pem);
  PKey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail(ErrorKind::Invalid, "no private key: {}", opensslError());
  return key;
}

Result<Cert> parseCertPem(std::string_view pem) {
  Bio in = readBio(pem);
  Cert cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail(ErrorKind::Invalid, "no certificate: {}", opensslError());
  return cert;
}

std::string pemEncode(std::string_view type, std::string_view der) {
  Bio out(BIO_new(BIO_s_mem()));
  std::string t(type);
  PEM_write_bio(out.get(), t.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return bioText(out.get());
}

std::string b64url(std::string_view bytes) { return encodeBase64(bytes, Base64::url); }

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Leaving out '.' and '/' means an accepted token cannot form a path, and cannot blur the "." that
// joins token and thumbprint.
bool isB64url(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string ipBytes(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (!ip) {
    // A host name failing to parse as an address is a normal outcome, so its error entry is
    // removed.
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip)),
                  static_cast<size_t>(ASN1_STRING_length(ip)));
  ASN1_OCTET_STRING_free(ip);
  return out;
}

GENERAL_NAMES* sanNames(const std::vector<std::string>& hosts) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const auto& h : hosts) {
    GENERAL_NAME* n = GENERAL_NAME_new();
    std::string ip = ipBytes(h);
    if (!ip.empty()) {
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(ip.data()), static_cast<int>(ip.size()));
      // The set0 call hands s over to n, and the push below hands n over to the list, so freeing
      // the list releases everything.
      GENERAL_NAME_set0_value(n, GEN_IPADD, s);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, h.data(), static_cast<int>(h.size()));
      GENERAL_NAME_set0_value(n, GEN_DNS, s);
    }
    sk_GENERAL_NAME_push(names, n);
  }
  return names;
}

}  // namespace qova::tlscert
