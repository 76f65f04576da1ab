// Detached Ed25519 signatures (pure Ed25519, no pre-hash, no context) with
// keys and signatures carried as standard base64 text. This package owns only
// the arithmetic and the text forms; it reads no file and logs nothing. Callers
// decide what a failed check means and add their own prefix.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::sig {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 64;  // seed (32) then public key (32)
inline constexpr size_t kSignatureSize = 64;

struct Keypair {
  std::string publicKey;   // 44 characters of base64
  std::string privateKey;  // 88 characters of base64
};

// A new key pair from the operating system's secure random source; that
// source's failure is returned unchanged.
Result<Keypair> GenerateKeypair();

// The public key of a private key text, derived from its seed, encoded.
// Errors: "decode private key: <why>", "invalid private key size N (want 64)",
// "private key does not match its public half" when the stored last 32
// bytes are not the seed's own public key.
Result<std::string> PublicKeyFromPrivate(std::string_view privateKey);

// The 88-character signature text over the raw bytes of data.
// Errors: those of PublicKeyFromPrivate, and "private key does not match its
// public half" when the stored public half is not the seed's own key (a
// signature made with such a key would not verify under the key it names).
Result<std::string> Sign(std::string_view data, std::string_view privateKey);

// No error when the signature text is a valid signature of data under the
// public key text. Checks in this order and returns the first failure:
// "no public key configured", "decode public key: <why>",
// "invalid public key size N (want 32)", "decode signature: <why>",
// "signature verification failed" (also for a signature of the wrong length).
// Neither text is trimmed; line ends inside them are skipped by the decoder.
Status Verify(std::string_view data, std::string_view signature, std::string_view publicKey);

}  // namespace qova::sig
