// Base64 in the three spellings this system reads and writes: padded
// standard (keys and signatures, SCRAM verifiers), standard without padding
// (password hashes) and URL-safe without padding (ACME's JWS). Decoding is
// strict: any stray character or bad padding is refused, so one value has
// exactly one accepted spelling; only the padded form skips line ends.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qova {

enum class Base64 {
  Standard,  // RFC 4648 alphabet, "=" padding
  Raw,       // RFC 4648 alphabet, no padding
  url,       // "-" and "_" alphabet, no padding
};

// The text form of `bytes` on one line.
std::string encodeBase64(std::string_view bytes, Base64 form = Base64::Standard);

// The decoded bytes. Errors (ErrorKind::Invalid) name the offending input
// position: "illegal base64 data at input byte N".
Result<std::string> decodeBase64(std::string_view text, Base64 form = Base64::Standard);

}  // namespace qova
