/*
 * Turns a shared secret and a clock reading into six-digit codes and checks typed codes against
 * them. A check decodes the base32 secret to key bytes, divides the Unix time into 30-second
 * steps, and compares the input with the HMAC code of up to three neighbouring steps. The encoder
 * and the key URI serve the other direction, handing a secret to an authenticator app. No state is
 * kept between calls.
 */
#include "auth/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "base/text.h"

namespace qova::auth {

namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int b32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Percent-encodes all but the unreserved characters, plus `keep`.
std::string escape(std::string_view s, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that the shift below yields an index from 0 to 15 even for 0x80
  // and up.
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Characters a URI path segment may hold unescaped besides the unreserved.
constexpr std::string_view kPathKeep = "$&+,/:;=@";

}  // namespace

std::string base32Encode(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // Used bits stay in acc and drop off its top; only the low `bits` bits still count. The byte
    // 0xFF emits 31 ("7") and leaves three bits, which the final step pads with zeros to 28 ("4"):
    // "74".
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> base32DecodeSecret(std::string_view secret) {
  std::string text;
  for (char c : toUpper(trimSpace(secret))) {
    if (c != '\r' && c != '\n') text += c;
  }
  while (text.size() % 8 != 0) text += '=';
  // Padding may only close the last block, in one of the lengths that a
  // whole number of bytes leaves: 0, 1, 3, 4 or 6 "=" characters.
  size_t data = text.find('=');
  if (data == std::string::npos) data = text.size();
  for (size_t i = data; i < text.size(); ++i) {
    if (text[i] != '=') return std::nullopt;
  }
  size_t pad = text.size() - data;
  // Eight "=" alone are refused here, while an empty secret has no padding and decodes to an empty
  // string.
  if (pad >= 8 || pad == 2 || pad == 5 || pad == 7) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    int v = b32Value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string totpCode(std::string_view key, uint64_t counter) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The offset is at most 15, so the four bytes read end at index 18, inside SHA-1's 20. Masking
  // the top bit leaves a 31-bit number.
  int offset = mac[len - 1] & 0x0F;
  uint32_t bin = ((mac[offset] & 0x7Fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
  OPENSSL_cleanse(mac, sizeof mac);
  return fmt::format("{:06d}", bin % 1000000);
}

bool totpValid(std::string_view secret, std::string_view code, SystemTime now) {
  std::string_view given = trimSpace(code);
  // The comparison below reads six bytes from both sides, so any other length must be turned away
  // first.
  if (given.size() != static_cast<size_t>(kTOTPDigits)) return false;
  auto key = base32DecodeSecret(secret);
  if (!key || key->empty()) return false;
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) return false;
  uint64_t step = static_cast<uint64_t>(seconds / kTOTPPeriodSeconds);
  // Current step first, then one step of clock drift either way.
  const uint64_t candidates[] = {step, step + 1, step - 1};
  bool ok = false;
  for (uint64_t counter : candidates) {
    // In the first 30 seconds step is 0, and step - 1 wraps round to this value.
    if (counter == UINT64_MAX) continue;  // no step before the epoch
    std::string want = totpCode(*key, counter);
    if (CRYPTO_memcmp(want.data(), given.data(), want.size()) == 0) {
      ok = true;
      // Leaves the loop instead of returning, so that the decoded key is still wiped below.
      break;
    }
  }
  OPENSSL_cleanse(key->data(), key->size());
  return ok;
}

std::string totpKeyUri(std::string_view account, std::string_view secret) {
  std::string label = std::string(kTOTPIssuer) + ":" + std::string(account);
  std::string issuer = escape(kTOTPIssuer, "");
  // The label keeps its ":" separator, while "?" in an account name becomes "%3F" and cannot start
  // the query early.
  return fmt::format("otpauth://totp/{}?algorithm=SHA1&digits={}&issuer={}&period={}&secret={}",
                     escape(label, kPathKeep), kTOTPDigits, issuer, kTOTPPeriodSeconds, escape(secret, ""));
}

}  // namespace qova::auth
