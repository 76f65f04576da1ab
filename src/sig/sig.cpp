#include "sig/sig.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/random.h"

namespace qova::sig {
namespace {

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
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Pkey key_from_seed(std::string_view seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed), seed.size()));
}

// The public key that a seed derives, as raw bytes; empty on failure.
std::string public_of(EVP_PKEY* key) {
  std::string out(kPublicKeySize, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kPublicKeySize) {
    return {};
  }
  return out;
}

Result<std::string> decode_private(std::string_view text) {
  auto raw = decode_base64(text);
  if (!raw) return wrap(raw.error(), "decode private key");
  if (raw->size() != kPrivateKeySize) {
    return fail(ErrorKind::Invalid, "invalid private key size {} (want {})", raw->size(), kPrivateKeySize);
  }
  return raw;
}

}  // namespace

Result<Keypair> GenerateKeypair() {
  ClearErrorsOnExit clear;
  auto seed = random_bytes(kPublicKeySize);
  if (!seed) return fail(seed.error());
  Pkey key = key_from_seed(*seed);
  if (!key) return fail("generate key pair: the Ed25519 key could not be built");
  std::string pub = public_of(key.get());
  if (pub.empty()) return fail("generate key pair: the public key could not be derived");
  return Keypair{encode_base64(pub), encode_base64(*seed + pub)};
}

Result<std::string> PublicKeyFromPrivate(std::string_view private_key) {
  auto raw = decode_private(private_key);
  if (!raw) return fail(raw.error());
  return encode_base64(std::string_view(*raw).substr(kPublicKeySize));
}

Result<std::string> Sign(std::string_view data, std::string_view private_key) {
  ClearErrorsOnExit clear;
  auto raw = decode_private(private_key);
  if (!raw) return fail(raw.error());
  std::string_view seed = std::string_view(*raw).substr(0, kPublicKeySize);
  std::string_view stored_public = std::string_view(*raw).substr(kPublicKeySize);
  Pkey key = key_from_seed(seed);
  if (!key) return fail("sign: the Ed25519 key could not be built");
  if (public_of(key.get()) != stored_public) {
    return fail(ErrorKind::Invalid, "private key does not match its public half");
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("sign: the Ed25519 signer could not be set up");
  }
  std::string signature(kSignatureSize, '\0');
  size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, bytes_of(data),
                     data.size()) != 1 ||
      len != kSignatureSize) {
    return fail("sign: the Ed25519 signature failed");
  }
  return encode_base64(signature);
}

Status Verify(std::string_view data, std::string_view signature, std::string_view public_key) {
  ClearErrorsOnExit clear;
  if (public_key.empty()) return fail(ErrorKind::Invalid, "no public key configured");
  auto pub = decode_base64(public_key);
  if (!pub) return wrap(pub.error(), "decode public key");
  if (pub->size() != kPublicKeySize) {
    return fail(ErrorKind::Invalid, "invalid public key size {} (want {})", pub->size(), kPublicKeySize);
  }
  auto sig = decode_base64(signature);
  if (!sig) return wrap(sig.error(), "decode signature");

  static constexpr std::string_view kFailed = "signature verification failed";
  if (sig->size() != kSignatureSize) return fail(ErrorKind::Invalid, "{}", kFailed);
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(*pub), pub->size()));
  if (!key) return fail(ErrorKind::Invalid, "{}", kFailed);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail(ErrorKind::Invalid, "{}", kFailed);
  }
  if (EVP_DigestVerify(ctx.get(), bytes_of(*sig), sig->size(), bytes_of(data), data.size()) != 1) {
    return fail(ErrorKind::Invalid, "{}", kFailed);
  }
  return {};
}

}  // namespace qova::sig
