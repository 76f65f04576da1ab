// SCRAM-SHA-256 password verifiers in PostgreSQL's stored form, so a role's
// password reaches the server already hashed (as psql's \password does) and
// never appears in the server's log, even when the statement fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::database {

// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>" (base64
// parts). The password is used as its bytes, so the result is only what
// the server and its clients compute for passwords that normalisation
// leaves alone (plain ASCII); see scramApplies.
Result<std::string> scramVerifier(std::string_view password, std::string_view salt, int iterations = 4096);
// With a fresh 16-byte random salt.
Result<std::string> scramVerifier(std::string_view password);
// True when the verifier computed from the raw bytes matches what clients
// compute: printable ASCII only.
bool scramApplies(std::string_view password);

}  // namespace qova::database
