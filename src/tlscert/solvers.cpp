/*
 * Publishes and withdraws the proof that a certificate authority looks for when it checks a
 * domain. One solver keeps the key authorisation as a file under a web root; the other prints the
 * DNS record for the operator and waits on an input stream. Neither remembers anything between
 * calls: CleanUp works out the file path or record name again from its own arguments, so it must
 * get the same domain and token as Present.
 */
#include "tlscert/solvers.h"

#include <filesystem>
#include <istream>
#include <ostream>
#include <system_error>

#include "base/file.h"
#include "platform/fs.h"
#include "tlscert/internal.h"

namespace qova::tlscert {

namespace fs = std::filesystem;

namespace {

// The resolver named in the hint; any public one would do.
constexpr std::string_view kPublicResolver = "1.1.1.1";

fs::path tokenFile(const std::string& webroot, const std::string& token) {
  return fs::path(webroot) / ".well-known" / "acme-challenge" / token;
}

}  // namespace

std::string challengeRecord(const std::string& domain) {
  std::string name = "_acme-challenge." + domain;
  // "example.org." becomes "_acme-challenge.example.org"; just one dot is dropped.
  if (name.ends_with('.')) name.pop_back();
  return name;
}

qova::Status WebrootSolver::Present(const std::string&, const std::string& token, const std::string& keyAuth) {
  // The token becomes a file name, and the base64url alphabet has neither "/" nor ".", so it
  // cannot lead out of the challenge folder.
  if (!isB64url(token)) return fail(ErrorKind::Invalid, "challenge token is not base64url");
  fs::path file = tokenFile(webroot_, token);
  if (auto st = platform::fs::makeDirs(file.parent_path().string(), 0755); !st) return st;
  return writeFileAtomic(file, keyAuth, {.mode = 0644});
}

qova::Status WebrootSolver::CleanUp(const std::string&, const std::string& token, const std::string&) {
  // Present refuses such a token before writing, so there is no file to remove.
  if (!isB64url(token)) return {};
  std::error_code ec;
  // A file that is already gone is not an error here, so a repeated CleanUp succeeds.
  fs::remove(tokenFile(webroot_, token), ec);
  if (ec) return fail(sysError(fmt::format("remove {}", tokenFile(webroot_, token).string()), ec.value()));
  return {};
}

qova::Status manualDNSProvider::Present(const std::string& domain, const std::string&, const std::string& keyAuth) {
  std::string name = challengeRecord(domain);
  std::ostream& out = *out_;
  out << "\n"
      << "--- ACME DNS-01: create this TXT record ---\n"
      << "  Name:  " << name << "\n"
      << "  Type:  TXT\n"
      << "  Value: " << dns01Value(keyAuth) << "\n"
      << "(TTL: lowest available, e.g. 60s)\n"
      << "\n"
      << "Create it in your DNS host. Verify it is live before continuing, e.g.:\n"
      << "  dig +short TXT " << name << " @" << kPublicResolver << "\n"
      << "When it returns the value above, press ENTER to let Let's Encrypt validate...\n";
  out.flush();
  if (in_) {
    // A line, the end of input or a read error all end the wait: without
    // an operator (no terminal, input at its end) the order goes on.
    std::string ignored;
    if (!std::getline(*in_, ignored)) out << "(end of input: continuing)\n";
    // Resets the end-of-input or failure state, so that the next Present tries to read again
    // instead of failing at once.
    in_->clear();
    out.flush();
  }
  return {};
}

void manualDNSProvider::progress(const std::string& line) {
  *out_ << line << "\n";
  out_->flush();
}

qova::Status manualDNSProvider::CleanUp(const std::string& domain, const std::string&, const std::string&) {
  *out_ << "\n"
        << "Challenge finished — you can now delete the TXT record: " << challengeRecord(domain) << "\n";
  out_->flush();
  return {};
}

}  // namespace qova::tlscert
