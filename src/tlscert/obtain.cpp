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
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace

std::string acmeDirectory(bool staging, std::string_view testDirectory) {
  if (!testDirectory.empty()) return std::string(testDirectory);
  return std::string(staging ? kStagingDirectory : kProductionDirectory);
}

qova::Status ObtainACME(const ObtainRequest& req) {
  if (req.email.empty()) return fail(ErrorKind::Invalid, "{}", kNoEmail);
  if (req.domains.empty()) return fail(ErrorKind::Invalid, "{}", kNoDomains);
  // The account's parents stay readable; the account folder itself is ours.
  if (auto st = platform::fs::make_dirs(platform::fs::parent_dir(req.account_dir), 0755); !st) return st;
  if (auto st = platform::fs::make_dirs(req.account_dir, 0700); !st) return st;
  if (!req.manual_dns) {
    if (auto st = platform::fs::make_dirs(req.webroot, 0755); !st) return st;
  }

  auto key = loadOrCreateAccountKey((fs::path(req.account_dir) / "account.key").string());
  if (!key) return std::unexpected(key.error());
  acmeUser user{req.email, "", std::move(*key)};

  std::string directory = acmeDirectory(req.staging, env(kTestDirectoryEnv));
  auto http = Transport::New(env(kTestCABundleEnv), req.ctx);
  if (!http) return std::unexpected(http.error());
  AcmeClient client(user, std::move(*http), directory, req.ctx);
  if (auto st = client.Setup(); !st) return st;

  std::unique_ptr<Solver> solver;
  if (req.manual_dns) solver = std::make_unique<manualDNSProvider>(req.in, req.out ? req.out : &std::cout);
  else solver = std::make_unique<WebrootSolver>(req.webroot);

  if (auto st = client.Register(); !st) return wrap(st.error(), "acme register");

  auto cert_key = new_p256_key();
  if (!cert_key) return wrap(cert_key.error(), "generate key");
  auto chain = client.Obtain(req.domains, *solver, cert_key->get());
  if (!chain) return wrap(chain.error(), "acme obtain");
  auto key_pem = ec_key_pem(cert_key->get());
  if (!key_pem) return wrap(key_pem.error(), "generate key");

  if (auto st = platform::fs::make_dirs(fs::path(req.cert_file).parent_path().string(), 0755); !st) return st;
  if (fs::path(req.key_file).parent_path() != fs::path(req.cert_file).parent_path()) {
    if (auto st = platform::fs::make_dirs(fs::path(req.key_file).parent_path().string(), 0755); !st) return st;
  }
  std::lock_guard lock(pairs_mutex());
  return writePair(req.cert_file, *chain, req.key_file, *key_pem);
}

}  // namespace qova::tlscert
