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

fs::path token_file(const std::string& webroot, const std::string& token) {
  return fs::path(webroot) / ".well-known" / "acme-challenge" / token;
}

}  // namespace

std::string challenge_record(const std::string& domain) {
  std::string name = "_acme-challenge." + domain;
  if (name.ends_with('.')) name.pop_back();
  return name;
}

qova::Status WebrootSolver::Present(const std::string&, const std::string& token, const std::string& key_auth) {
  if (!is_b64url(token)) return fail(ErrorKind::Invalid, "challenge token is not base64url");
  fs::path file = token_file(webroot_, token);
  if (auto st = platform::fs::make_dirs(file.parent_path().string(), 0755); !st) return st;
  return write_file_atomic(file, key_auth, {.mode = 0644});
}

qova::Status WebrootSolver::CleanUp(const std::string&, const std::string& token, const std::string&) {
  if (!is_b64url(token)) return {};
  std::error_code ec;
  fs::remove(token_file(webroot_, token), ec);
  if (ec) return fail(sys_error(fmt::format("remove {}", token_file(webroot_, token).string()), ec.value()));
  return {};
}

qova::Status manualDNSProvider::Present(const std::string& domain, const std::string&, const std::string& key_auth) {
  std::string name = challenge_record(domain);
  std::ostream& out = *out_;
  out << "\n"
      << "--- ACME DNS-01: create this TXT record ---\n"
      << "  Name:  " << name << "\n"
      << "  Type:  TXT\n"
      << "  Value: " << dns01_value(key_auth) << "\n"
      << "(TTL: lowest available, e.g. 60s)\n"
      << "\n"
      << "Create it in your DNS host. Verify it is live before continuing, e.g.:\n"
      << "  dig +short TXT " << name << " @" << kPublicResolver << "\n"
      << "When it returns the value above, press ENTER to let Let's Encrypt validate...\n";
  out.flush();
  if (in_) {
    // A line, the end of input or a read error all end the wait.
    std::string ignored;
    std::getline(*in_, ignored);
    in_->clear();
  }
  return {};
}

qova::Status manualDNSProvider::CleanUp(const std::string& domain, const std::string&, const std::string&) {
  *out_ << "\n"
        << "Challenge finished — you can now delete the TXT record: " << challenge_record(domain) << "\n";
  out_->flush();
  return {};
}

}  // namespace qova::tlscert
