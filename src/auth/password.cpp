#include "auth/password.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/base64.h"
#include "base/random.h"
#include "base/text.h"

namespace qova::auth {

namespace {

constexpr uint32_t kVersion = ARGON2_VERSION_13;  // 19
constexpr uint32_t kMemoryKiB = 65536;
constexpr uint32_t kPasses = 1;
constexpr uint32_t kLanes = 4;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

// Bounds on what a stored text may ask of one check; hashPassword writes far
// less. They keep a damaged or hostile row from stalling a handler thread or
// exhausting memory.
constexpr uint32_t kMaxPasses = 64;
constexpr uint32_t kMaxMemoryKiB = 1u << 20;  // 1 GiB
// The lanes are computed by at most this many threads; the result does not
// depend on the thread count.
constexpr uint32_t kMaxThreads = 4;

// Reads "<name>=<decimal>" into a 32-bit value.
std::optional<uint32_t> readParam(std::string_view field, std::string_view name) {
  if (field.size() <= name.size() + 1 || field.substr(0, name.size()) != name || field[name.size()] != '=') {
    return std::nullopt;
  }
  std::string_view digits = field.substr(name.size() + 1);
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::atomic<int> derivationsRunning{0};
std::atomic<int> derivationsPeak{0};

// Counts one derivation as running for its lifetime.
struct Running {
  Running() {
    int now = ++derivationsRunning;
    int peak = derivationsPeak.load();
    while (now > peak && !derivationsPeak.compare_exchange_weak(peak, now)) {
    }
  }
  ~Running() { --derivationsRunning; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

// Argon2id of the password with explicit parameters into `out` (its size is
// the key length). False when libargon2 refuses the parameters.
bool derive(std::string_view password, std::string_view salt, uint32_t t, uint32_t m, uint32_t p, uint32_t version,
            std::string& out) {
  Running running;
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = std::min(p, kMaxThreads);
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  auto salt = randomBytes(kSaltBytes);
  if (!salt) return std::unexpected(salt.error());
  std::string key(kKeyBytes, '\0');
  if (!derive(password, *salt, kPasses, kMemoryKiB, kLanes, kVersion, key)) {
    return fail("derive password hash: argon2 failed");
  }
  std::string out = fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, kMemoryKiB, kPasses, kLanes,
                                encodeBase64(*salt, Base64::Raw), encodeBase64(key, Base64::Raw));
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

bool verifyPassword(std::string_view stored, std::string_view password) {
  std::vector<std::string> parts = split(stored, "$");
  if (parts.size() != 6 || parts[1] != "argon2id") return false;
  auto version = readParam(parts[2], "v");
  if (!version) return false;
  std::vector<std::string> params = split(parts[3], ",");
  if (params.size() != 3) return false;
  auto m = readParam(params[0], "m");
  auto t = readParam(params[1], "t");
  auto p = readParam(params[2], "p");
  if (!m || !t || !p) return false;
  if (*t < 1 || *t > kMaxPasses || *m > kMaxMemoryKiB || *p < 1) return false;
  auto salt = decodeBase64(parts[4], Base64::Raw);
  auto key = decodeBase64(parts[5], Base64::Raw);
  if (!salt || !key || key->empty()) return false;
  // The version field is read but not compared: libargon2 derives with the
  // current algorithm version whatever the text says, as the stored form's
  // other writers do.
  std::string derived(key->size(), '\0');
  if (!derive(password, *salt, *t, *m, *p, kVersion, derived)) return false;
  bool same = CRYPTO_memcmp(derived.data(), key->data(), key->size()) == 0;
  OPENSSL_cleanse(derived.data(), derived.size());
  return same;
}

int takePeakDerivations() { return derivationsPeak.exchange(derivationsRunning.load()); }

}  // namespace qova::auth
