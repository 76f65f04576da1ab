// ObtainACME: one order from the authority, written over the pair only when
// the whole order succeeded.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/fs.h"
#include "tlscert/acme.h"
#include "tlscert/internal.h"
#include "tlscert/solvers.h"
#include "tlscert/tlscert.h"

namespace qova::tlscert {

namespace fs = std::filesystem;

namespace {

std::string env(std::string_view name) {
  // getenv needs a zero-terminated string, which a string_view does not promise, hence the copy.
  // An unset variable and an empty one both give "".
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace

std::string acmeDirectory(bool staging, std::string_view testDirectory) {
  // A test directory overrides the staging choice as well.
  if (!testDirectory.empty()) return std::string(testDirectory);
  return std::string(staging ? kStagingDirectory : kProductionDirectory);
}

qova::Status ObtainACME(const ObtainRequest& req) {
  if (req.email.empty()) return fail(ErrorKind::Invalid, "{}", kNoEmail);
  if (req.domains.empty()) return fail(ErrorKind::Invalid, "{}", kNoDomains);
  // The account's parents stay readable; the account folder itself is ours.
  if (auto st = platform::fs::makeDirs(platform::fs::parentDir(req.accountDir), 0755); !st) return st;
  if (auto st = platform::fs::makeDirs(req.accountDir, 0700); !st) return st;
  // The webroot is only used by the solver that publishes files, so a manual DNS order does not
  // create it.
  if (!req.manualDns) {
    if (auto st = platform::fs::makeDirs(req.webroot, 0755); !st) return st;
  }

  auto key = loadOrCreateAccountKey((fs::path(req.accountDir) / "account.key").string());
  if (!key) return std::unexpected(key.error());
  // Declared before the client, which keeps a reference to it. The registration is empty until
  // Register fills it in, so obtain must come after that call.
  acmeUser user{req.email, "", std::move(*key)};

  std::string directory = acmeDirectory(req.staging, env(kTestDirectoryEnv));
  auto http = Transport::New(env(kTestCABundleEnv), req.ctx);
  if (!http) return std::unexpected(http.error());
  AcmeClient client(user, std::move(*http), directory, req.ctx);
  if (auto st = client.Setup(); !st) return st;

  std::unique_ptr<Solver> solver;
  if (req.manualDns)
    solver = std::make_unique<manualDNSProvider>(req.in, req.out ? req.out : &std::cout);
  else
    solver = std::make_unique<WebrootSolver>(req.webroot);

  if (auto st = client.Register(); !st) return wrap(st.error(), "acme register");

  // Each order gets its own certificate key, separate from the account key. It stays in memory
  // until the chain has arrived, so a failed order leaves the files on disk as they were.
  auto certKey = newP256Key();
  if (!certKey) return wrap(certKey.error(), "generate key");
  auto chain = client.obtain(req.domains, *solver, certKey->get());
  if (!chain) return wrap(chain.error(), "acme obtain");
  auto keyPem = ecKeyPem(certKey->get());
  if (!keyPem) return wrap(keyPem.error(), "generate key");

  if (auto st = platform::fs::makeDirs(fs::path(req.certFile).parent_path().string(), 0755); !st) return st;
  if (fs::path(req.keyFile).parent_path() != fs::path(req.certFile).parent_path()) {
    if (auto st = platform::fs::makeDirs(fs::path(req.keyFile).parent_path().string(), 0755); !st) return st;
  }
  // Taken only now, after the network work, because an order can wait for minutes and
  // EnsureSelfSigned needs the same mutex.
  std::lock_guard lock(pairsMutex());
  return writePair(req.certFile, *chain, req.keyFile, *keyPem);
}

}  // namespace qova::tlscert
