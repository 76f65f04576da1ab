// Password hashing with Argon2id and the stored text form
// "$argon2id$v=19$m=65536,t=1,p=4$<salt>$<key>" (salt and key in standard
// base64 without padding).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::auth {

// A fresh 16-byte salt, 32 bytes derived with Argon2id (1 pass, 64 MiB,
// 4 lanes), in the stored text form (97 characters). Fails only when the
// random source or the derivation does.
Result<std::string> hashPassword(std::string_view password);

// True exactly when the stored text is well formed and the password derives
// its key under the text's own parameters (compared in constant time). Never
// fails loudly: any malformed text, or parameters beyond what this daemon
// will spend on one check (more than 64 passes or 1 GiB of memory), answer
// false.
bool verifyPassword(std::string_view stored, std::string_view password);

// The most derivations (hashes and checks, 64 MiB each) that ran at the same
// time in this process since the previous call. What a burst of sign-ins
// costs in memory depends on it.
int takePeakDerivations();

}  // namespace qova::auth
