/*
 * Wraps OpenSSL's streaming SHA-256: the constructor starts a digest, update feeds it bytes in
 * whatever pieces they arrive, and hex ends it and spells the result as text. sha256File runs a
 * file through the same object in blocks of kChunkSize, so memory use does not grow with the file.
 */
#include "components/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>

#include "components/http.h"

namespace qova::components {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Failing to set up SHA-256 means the crypto library itself is broken;
  // there is no sensible way to go on without a digest.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first, so 0x0F gives "0f".
    out += digits[md[i] >> 4];
    out += digits[md[i] & 0x0F];
  }
  return out;
}

Result<std::string> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError(fmt::format("open {}", path), errno));
  Sha256 sum;
  std::string buf(kChunkSize, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return std::unexpected(sysError(fmt::format("read {}", path), e));
    }
    // Zero marks the end of the file; a short read is not the end and just feeds fewer bytes.
    if (n == 0) break;
    sum.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return sum.hex();
}

}  // namespace qova::components
