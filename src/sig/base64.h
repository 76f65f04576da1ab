// Standard base64 (RFC 4648 alphabet with "=" padding), the text form of
// keys and signatures. Decoding is strict: only carriage returns and line
// feeds are skipped; any other stray character or bad padding is refused, so
// one key or signature has exactly one accepted spelling apart from line ends.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::sig {

// Padded standard base64 on one line.
std::string encode_base64(std::string_view bytes);

// The decoded bytes. Errors (ErrorKind::Invalid) name the offending input
// position: "illegal base64 data at input byte N".
Result<std::string> decode_base64(std::string_view text);

}  // namespace qova::sig
