// The ACME account key: made once per account folder and reused, so the
// authority recognises the same account on every order.
#include "base/file.h"
#include "tlscert/internal.h"

namespace qova::tlscert {

Result<PKey> loadOrCreateAccountKey(const std::string& path) {
  if (auto text = readFileLimited(path, 1 << 20)) {
    if (auto der = firstPemBlock(*text)) {
      if (auto key = parseP256Sec1(*der)) {
        if (auto st = tightenKeyMode(path); !st) return std::unexpected(st.error());
        return std::move(*key);
      }
    }
  }
  // Missing, unreadable or not a P-256 key: start a new account key.
  auto key = newP256Key();
  if (!key) return wrap(key.error(), "generate key");
  auto pem = ecKeyPem(key->get());
  if (!pem) return wrap(pem.error(), "generate key");
  if (auto st = writeFileAtomic(path, *pem, {.mode = 0600, .durable = true}); !st) return std::unexpected(st.error());
  return std::move(*key);
}

}  // namespace qova::tlscert
