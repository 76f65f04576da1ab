// The tls commands: `renew` asks the daemon to order certificates for the
// "acme" sites; `issue` runs one ACME order in this process, without the
// daemon, for any domains, answering HTTP-01 through a webroot or DNS-01
// by hand with the operator.
#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"
#include "cli/apiclient.h"
#include "config/names.h"
#include "tlscert/tlscert.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoDomain = "at least one --domain is required";
constexpr std::string_view kNoEmail = "--email is required (Let's Encrypt account contact)";
constexpr std::string_view kNoChallenge = "use --dns-manual, or --webroot <dir> for HTTP-01";

struct IssueFlags {
  std::vector<std::string> domains;
  std::string email, webroot;
  bool staging = false, dnsManual = false;
};

// What `issue` refuses before anything is written or asked of the CA.
Status checkIssue(const IssueFlags& f) {
  if (f.domains.empty()) return fail(ErrorKind::Invalid, "{}", kNoDomain);
  // The first domain names the certificate's files: only host names, as for
  // a site.
  for (const auto& domain : f.domains) {
    if (auto st = config::checkDomain(domain); !st) return st;
  }
  if (f.email.empty()) return fail(ErrorKind::Invalid, "{}", kNoEmail);
  if (!f.dnsManual && f.webroot.empty()) return fail(ErrorKind::Invalid, "{}", kNoChallenge);
  return {};
}

// REQUIRES: checkIssue passed (the command's flag check).
Status issue(const Globals& g, const IssueFlags& f) {
  platform::Paths paths = resolvePaths(g);
  const std::string accountDir = (fs::path(paths.Data) / "acme").string();
  auto [cert, key] = tlscert::Paths(paths.CertsDir(), f.domains.front());
  std::cout << fmt::format("Requesting a certificate for {} from Let's Encrypt {}...\n", listText(f.domains),
                           f.staging ? "staging" : "production")
            << std::flush;
  // The `acme` folder is shared with the daemon, whose nginx workers read
  // the challenge files below it: it stays traversable; only the daemon's
  // own account folder inside it is private.
  if (auto st = makeOpenDir(accountDir); !st) return st;

  tlscert::ObtainRequest req{.email = f.email,
                             .domains = f.domains,
                             .webroot = f.dnsManual ? std::string() : f.webroot,
                             .accountDir = accountDir,
                             .certFile = cert,
                             .keyFile = key,
                             .staging = f.staging,
                             .manualDns = f.dnsManual,
                             .in = f.dnsManual ? &std::cin : nullptr,
                             .out = f.dnsManual ? &std::cout : nullptr};
  if (auto st = tlscert::ObtainACME(req); !st) return st;
  std::cout << fmt::format("\nCertificate obtained:\n  cert: {}\n  key:  {}\n", cert, key);
  return {};
}

}  // namespace

void addTLSCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  CLI::App* group = cmds.add(&cmds.root(), "tls", "Manage TLS certificates");

  cmds.add(group, "renew", "Obtain/renew Let's Encrypt (ACME) certificates for tls=acme sites",
           "Runs the ACME HTTP-01 flow for every site with tls: acme. The stack must\n"
           "be running and the domains must be publicly reachable on port 80. In the\n"
           "dev profile, Let's Encrypt staging is used (untrusted certs, no rate limits).",
           [&g](const std::vector<std::string>&) -> Status {
             auto issued = newClient(g).RenewTLS();
             if (!issued) return fail(issued.error());
             std::cout << fmt::format("Issued/renewed {} certificate(s).\n", *issued);
             return {};
           });

  auto f = std::make_shared<IssueFlags>();
  CLI::App* cmd = cmds.add(group, "issue --domain <name> --email <addr> [--dns-manual | --webroot <dir>] [--staging]",
                           "Obtain a Let's Encrypt certificate (interactive; HTTP-01 webroot or manual DNS-01)",
                           "Runs ACME directly (no daemon needed) and writes the cert to the QOVA\n"
                           "certs dir. --dns-manual uses the DNS-01 challenge: it prints a TXT record\n"
                           "for you to create in your DNS host (no ports touched \u2014 safe alongside an\n"
                           "existing site). --webroot uses HTTP-01 (needs port 80). Use --staging first\n"
                           "to dry-run against Let's Encrypt staging (untrusted cert, no rate limits).",
                           [&g, f](const std::vector<std::string>&) { return issue(g, *f); });
  cmds.flagCheck(cmd, [f](const std::vector<std::string>&) { return checkIssue(*f); });
  cmd->add_option("--domain", f->domains, "domain for the cert (repeatable)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  cmd->add_option("--email", f->email, "Let's Encrypt account email");
  cmd->add_flag("--staging", f->staging, "use Let's Encrypt staging (dry run)");
  cmd->add_flag("--dns-manual", f->dnsManual, "solve DNS-01 by creating a TXT record manually");
  cmd->add_option("--webroot", f->webroot, "HTTP-01 webroot dir (needs port 80)");
}

}  // namespace qova::cli
