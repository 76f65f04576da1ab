/*
 * Makes and uses Ed25519 keys through OpenSSL, taking and returning them as base64 text. A private
 * key enters through decodePrivate, which settles its length, so callers can split the 64 bytes at
 * offset 32 without checking again. The signing key is built from the first half alone, and the
 * second half is only compared with what that seed derives. Verify works from the public key and
 * needs no private one. Each public function declares its error-queue guard before it touches
 * OpenSSL.
 */
#include "sig/sig.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/random.h"

namespace qova::sig {
namespace {

// unique_ptr skips its deleter for a null pointer, so a failed OpenSSL constructor gives an empty
// Pkey that needs no cleanup.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A failed OpenSSL call leaves entries on the thread's error queue, where a
// later, unrelated TLS call would find them; every operation here clears it.
struct ClearErrorsOnExit {
  // Locals are destroyed in reverse order, so a guard declared first clears the queue after the
  // key and context are freed.
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL copies the seed, so the key does not depend on the view afterwards. A seed of the wrong
// length gives a null key, which callers must test for.
Pkey keyFromSeed(std::string_view seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed), seed.size()));
}

// The public key that a seed derives, as raw bytes; empty on failure.
std::string publicOf(EVP_PKEY* key) {
  std::string out(kPublicKeySize, '\0');
  // On entry the room in the buffer, on return the bytes written; a shorter result would otherwise
  // leave zeros at the end of the key.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kPublicKeySize) {
    return {};
  }
  return out;
}

Result<std::string> decodePrivate(std::string_view text) {
  auto raw = decodeBase64(text);
  if (!raw) return wrap(raw.error(), "decode private key");
  // Counts decoded bytes: 88 characters with two padding signs are 22 * 3 - 2 = 64. A text holding
  // only the 32-byte seed is refused here.
  if (raw->size() != kPrivateKeySize) {
    return fail(ErrorKind::Invalid, "invalid private key size {} (want {})", raw->size(), kPrivateKeySize);
  }
  return raw;
}

}  // namespace

Result<Keypair> GenerateKeypair() {
  ClearErrorsOnExit clear;
  // An Ed25519 seed is as long as a public key, 32 bytes, so one constant serves for both here and
  // in the splits below.
  auto seed = randomBytes(kPublicKeySize);
  if (!seed) return fail(seed.error());
  Pkey key = keyFromSeed(*seed);
  if (!key) return fail("generate key pair: the Ed25519 key could not be built");
  std::string pub = publicOf(key.get());
  if (pub.empty()) return fail("generate key pair: the public key could not be derived");
  return Keypair{encodeBase64(pub), encodeBase64(*seed + pub)};
}

Result<std::string> PublicKeyFromPrivate(std::string_view privateKey) {
  ClearErrorsOnExit clear;
  auto raw = decodePrivate(privateKey);
  if (!raw) return fail(raw.error());
  // The key that gets baked into builds must be the one the seed signs
  // with; a stored half that differs would make every signature fail.
  Pkey key = keyFromSeed(std::string_view(*raw).substr(0, kPublicKeySize));
  if (!key) return fail("derive public key: the Ed25519 key could not be built");
  std::string derived = publicOf(key.get());
  if (derived.empty() || derived != std::string_view(*raw).substr(kPublicKeySize)) {
    return fail(ErrorKind::Invalid, "private key does not match its public half");
  }
  return encodeBase64(derived);
}

Result<std::string> Sign(std::string_view data, std::string_view privateKey) {
  ClearErrorsOnExit clear;
  auto raw = decodePrivate(privateKey);
  if (!raw) return fail(raw.error());
  std::string_view seed = std::string_view(*raw).substr(0, kPublicKeySize);
  std::string_view storedPublic = std::string_view(*raw).substr(kPublicKeySize);
  Pkey key = keyFromSeed(seed);
  if (!key) return fail("sign: the Ed25519 key could not be built");
  // A failed derivation yields an empty string, which cannot equal the 32 stored bytes, so it is
  // refused here too.
  if (publicOf(key.get()) != storedPublic) {
    return fail(ErrorKind::Invalid, "private key does not match its public half");
  }
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("sign: the Ed25519 signer could not be set up");
  }
  std::string signature(kSignatureSize, '\0');
  size_t len = signature.size();
  // Ed25519 signs in one call over the whole message; OpenSSL has no update-and-final form for it.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, bytesOf(data), data.size()) !=
          1 ||
      len != kSignatureSize) {
    return fail("sign: the Ed25519 signature failed");
  }
  return encodeBase64(signature);
}

Status Verify(std::string_view data, std::string_view signature, std::string_view publicKey) {
  ClearErrorsOnExit clear;
  if (publicKey.empty()) return fail(ErrorKind::Invalid, "no public key configured");
  auto pub = decodeBase64(publicKey);
  if (!pub) return wrap(pub.error(), "decode public key");
  if (pub->size() != kPublicKeySize) {
    return fail(ErrorKind::Invalid, "invalid public key size {} (want {})", pub->size(), kPublicKeySize);
  }
  auto sig = decodeBase64(signature);
  if (!sig) return wrap(sig.error(), "decode signature");

  static constexpr std::string_view kFailed = "signature verification failed";
  if (sig->size() != kSignatureSize) return fail(ErrorKind::Invalid, "{}", kFailed);
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(*pub), pub->size()));
  if (!key) return fail(ErrorKind::Invalid, "{}", kFailed);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail(ErrorKind::Invalid, "{}", kFailed);
  }
  // The result is 1 for a match, 0 for a mismatch and may be negative for other errors, so a plain
  // truth test would accept an error.
  if (EVP_DigestVerify(ctx.get(), bytesOf(*sig), sig->size(), bytesOf(data), data.size()) != 1) {
    return fail(ErrorKind::Invalid, "{}", kFailed);
  }
  return {};
}

}  // namespace qova::sig
