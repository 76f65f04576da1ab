// The package's internal operations, declared here so its tests can reach
// them. Not for other packages.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "tlscert/keys.h"

namespace qova::tlscert {

// True only when the file's first PEM block is a certificate with more than
// 30 days left. Every failure gives false.
bool validEnough(const std::string& cert);
// validEnough, and the key file holds the private key of that certificate.
bool pairUsable(const std::string& cert, const std::string& key);
// A new self-signed pair for the hosts (see EnsureSelfSigned).
qova::Status generate(const std::string& cert, const std::string& key, const std::vector<std::string>& hosts);
// Held while a pair is checked and replaced, so a self-signed pair made by
// a start never interleaves its renames with an issued pair's.
std::mutex& pairsMutex();
// Replaces both files together: both are written to temporary files first
// (the key 0600 from creation), then renamed, key first. `between` (tests
// only) runs after both are staged and again between the two renames.
qova::Status writePair(const std::string& cert, const std::string& certPem, const std::string& key,
                       const std::string& keyPem, const std::function<void(int step)>& between = nullptr);
// The account key at path, or a new P-256 key written there (0600).
Result<PKey> loadOrCreateAccountKey(const std::string& path);
// Tightens a private key file that others may read to 0600.
qova::Status tightenKeyMode(const std::string& path);

}  // namespace qova::tlscert
