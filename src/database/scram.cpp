/*
 * Derives a PostgreSQL SCRAM-SHA-256 verifier from a password with OpenSSL. The one-argument
 * overload draws a random salt and hands it to the other, which stretches the password, derives
 * the two keys and formats the text. Neither overload calls scramApplies, so the caller must ask
 * it first.
 */
#include "database/scram.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>

#include "base/base64.h"
#include "base/random.h"

namespace qova::database {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

std::string_view asText(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

bool hmac(const Digest& key, std::string_view text, Digest& out) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &len) != nullptr;
}

}  // namespace

bool scramApplies(std::string_view password) {
  for (unsigned char c : password) {
    // A UTF-8 "é" is the bytes 0xC3 0xA9, both above 0x7e, so it is refused; an empty password
    // passes.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

Result<std::string> scramVerifier(std::string_view password, std::string_view salt, int iterations) {
  Digest salted{}, clientKey{}, storedKey{}, serverKey{};
  // The salted password keys both HMACs, and StoredKey is the plain SHA-256 of ClientKey. The
  // chain stops at the first failing step, so no partly computed digest is ever formatted.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(salted.size()), salted.data()) != 1 ||
      !hmac(salted, "Client Key", clientKey) || !hmac(salted, "Server Key", serverKey) ||
      EVP_Digest(clientKey.data(), clientKey.size(), storedKey.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    return fail("hash password: the crypto library failed");
  }
  return fmt::format("SCRAM-SHA-256${}:{}${}:{}", iterations, encodeBase64(salt), encodeBase64(asText(storedKey)),
                     encodeBase64(asText(serverKey)));
}

Result<std::string> scramVerifier(std::string_view password) {
  auto salt = randomBytes(16);
  if (!salt) return fail(salt.error());
  return scramVerifier(password, *salt);
}

}  // namespace qova::database
