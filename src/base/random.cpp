/*
 * Draws secret bytes from OpenSSL's generator and spells them as hex, with a separate per-thread
 * generator for timing jitter.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <random>

namespace qova {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail("read random bytes: the random source failed");
  }
  return out;
}

Result<std::string> randomHexChars(size_t chars) {
  // Rounds up for odd lengths: 5 characters take 3 bytes, which give 6 digits, and the final
  // resize drops the last.
  auto bytes = randomBytes((chars + 1) / 2);
  if (!bytes) return fail(bytes.error());
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(chars + 1);
  for (unsigned char b : *bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  out.resize(chars);
  return out;
}

long jitter(long lo, long hi) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The distribution requires lo <= hi.
  return std::uniform_int_distribution<long>(lo, hi)(gen);
}

}  // namespace qova
