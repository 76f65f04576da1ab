// Time-based one-time codes: HMAC-SHA-1, 6 digits, 30-second steps from the
// Unix epoch, base32 secrets, and otpauth key URIs for authenticator apps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace qova::auth {

inline constexpr int kTOTPDigits = 6;
inline constexpr int64_t kTOTPPeriodSeconds = 30;
inline constexpr std::string_view kTOTPIssuer = "QOVA Dezuv";

// Base32 (RFC 4648 alphabet, upper case) without padding.
std::string base32Encode(std::string_view bytes);
// Decodes a secret as typed: surrounding white space removed, upper-cased,
// line breaks ignored, completed with "=" to a multiple of 8. nullopt when it
// does not decode.
std::optional<std::string> base32DecodeSecret(std::string_view secret);

// The 6-digit code of the key for one 30-second step counter.
std::string totpCode(std::string_view key, uint64_t counter);

// True when the code (surrounding white space removed, exactly 6 characters)
// equals, in constant time, the secret's code of the current, next or
// previous step at `now`. A secret that does not decode, or decodes to no
// bytes, makes every code invalid.
bool totpValid(std::string_view secret, std::string_view code, SystemTime now);

// "otpauth://totp/QOVA%20Dezuv:<account>?algorithm=SHA1&digits=6&issuer=
// QOVA%20Dezuv&period=30&secret=<secret>", path and values percent-encoded.
std::string totpKeyUri(std::string_view account, std::string_view secret);

}  // namespace qova::auth
