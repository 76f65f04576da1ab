// The ACME account key: made once per account folder and reused, so the
// authority recognises the same account on every order.
#include "base/file.h"
#include "tlscert/internal.h"

namespace qova::tlscert {

Result<PKey> loadOrCreateAccountKey(const std::string& path) {
  if (auto text = read_file_limited(path, 1 << 20)) {
    if (auto der = first_pem_block(*text)) {
      if (auto key = parse_p256_sec1(*der)) {
        if (auto st = tighten_key_mode(path); !st) return std::unexpected(st.error());
        return std::move(*key);
      }
    }
  }
  // Missing, unreadable or not a P-256 key: start a new account key.
  auto key = new_p256_key();
  if (!key) return wrap(key.error(), "generate key");
  auto pem = ec_key_pem(key->get());
  if (!pem) return wrap(pem.error(), "generate key");
  if (auto st = write_file_atomic(path, *pem, {.mode = 0600, .durable = true}); !st) return std::unexpected(st.error());
  return std::move(*key);
}

}  // namespace qova::tlscert
