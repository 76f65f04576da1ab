// The daemon's review of its own configuration and files: the audit lists
// the risky settings with a fix for each; hardening switches the settings it
// can fix by itself (WAF to block, profile to prod, and on Linux the modes
// of the secret files) and hands the rest back for a human decision.
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>

#include "agent/agent.h"
#include "base/text.h"
#include "platform/account.h"
#include "platform/address.h"
#include "platform/data_dir.h"
#include "platform/platform.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;

// The severity texts are copied into each finding, and rank() compares against these same
// constants. A severity added here without a case there sorts behind "low".
constexpr std::string_view kHigh = "high";
constexpr std::string_view kMedium = "medium";
constexpr std::string_view kLow = "low";

// The placeholder the operator replaces in the suggested certificate command.
constexpr std::string_view kPlaceholderEmail = "admin@example.com";

// Appears once in the list of applied changes, however many paths had their mode changed.
constexpr std::string_view kTightened = "secret-file permissions tightened";

// The findings hardening fixes itself; the rest need a human decision.
constexpr std::array<std::string_view, 3> kAutoFixed = {"waf-off", "waf-detect", "dev-profile"};

// Smaller numbers sort first in securityAudit(). The final 3 puts an unrecognised severity last
// instead of rejecting it.
int rank(std::string_view severity) {
  if (severity == kHigh) return 0;
  if (severity == kMedium) return 1;
  if (severity == kLow) return 2;
  return 3;
}

// The three long texts are taken by value and moved on, so a freshly formatted string reaches the
// finding without another copy.
SecurityFinding finding(std::string_view severity, std::string_view id, std::string title, std::string detail,
                        std::string fix) {
  return {std::string(severity), std::string(id), std::move(title), std::move(detail), std::move(fix)};
}

// The panel always speaks plain HTTP: `panel.tls` only marks the session
// cookie Secure, so it never makes an exposed listener safe to reach.
SecurityFinding panelFinding(const config::Config& cfg) {
  // The severity is high in both cases; what differs is the id and the advice. Neither id is in
  // kAutoFixed, so hardening hands both back for a human decision.
  if (cfg.Panel.TLS) {
    return finding(kHigh, "panel-exposed", "Control panel reachable beyond loopback",
                   fmt::format("panel.listen={} exposes the admin API to the network. panel.tls only marks the "
                               "session cookie Secure: the daemon itself serves plain HTTP, so the API bearer token "
                               "and session cookie travel in cleartext unless a TLS proxy fronts it.",
                               quote(cfg.Panel.Listen)),
                   "Prefer loopback + SSH/VPN; if intentional, terminate TLS in a proxy in front of it, keep strong "
                   "panel credentials and firewall-allowlist the port.");
  }
  return finding(kHigh, "panel-exposed-cleartext", "Control panel exposed off-host without TLS",
                 fmt::format("panel.listen={} is not loopback and panel TLS is off \u2014 the API bearer token and "
                             "session cookie travel in cleartext and the admin API (which can run arbitrary commands "
                             "via workers/cron) is network-reachable.",
                             quote(cfg.Panel.Listen)),
                 "Bind panel.listen to 127.0.0.1 and reach it over an SSH tunnel/VPN, or enable panel TLS and "
                 "allowlist it in the firewall.");
}

SecurityFinding toolsFinding(const config::Config& cfg) {
  // One enabled tool is enough to raise the same finding id from low to high. The caller has
  // already established that the address is reachable from outside.
  bool enabled = std::ranges::any_of(cfg.Tools, [](const config::ToolState& t) { return t.Enabled; });
  if (enabled) {
    return finding(kHigh, "tools-exposed", "Tools port reachable beyond loopback (a DB login form is served)",
                   fmt::format("server.tools_listen={} is not loopback and a tool is enabled \u2014 Adminer (a "
                               "database login form) is exposed to the network.",
                               quote(cfg.Server.ToolsListen)),
                   "Bind server.tools_listen to 127.0.0.1 and reach tools over an SSH tunnel/VPN.");
  }
  return finding(kLow, "tools-exposed", "Tools port bound beyond loopback",
                 fmt::format("server.tools_listen={} is not loopback (no tool is enabled yet, so nothing is served "
                             "there).",
                             quote(cfg.Server.ToolsListen)),
                 "Bind server.tools_listen to 127.0.0.1 before enabling a tool.");
}

SecurityFinding siteFinding(const config::Site& site, bool prod) {
  // Calling front() on an empty vector is undefined, so a site without domains yields an empty
  // text in the suggested command.
  std::string first = site.Domains.empty() ? std::string() : site.Domains.front();
  return finding(
      prod ? kHigh : kMedium, "site-no-tls", "Site served without TLS: " + site.Name,
      fmt::format("Site {} ({}) has tls=off \u2014 logins, cookies, and API tokens are sniffable in transit.",
                  quote(site.Name), listText(site.Domains)),
      fmt::format("Set the site to acme TLS: `qova tls issue --domain {} --email {}` (or site tls: acme).", first,
                  kPlaceholderEmail));
}

// What a path must look like and where it falls short.
enum class Shape { File, PrivateFolder, DataFolder };

// One entry of the checklist: what is expected of a path, not what is on disk. looseSecretFiles()
// compares the two.
struct Wanted {
  std::string path;
  Shape shape;
  // Owners besides the daemon's own account that may hold the path (the
  // database servers' accounts for their password files).
  std::vector<int64_t> owners;
};

// The mode hardening sets and the suggested chmod command prints. The return after the switch
// covers a value outside the enumerators and falls back to the file mode.
uint32_t targetMode(Shape shape) {
  switch (shape) {
    case Shape::File:
      return 0600;
    case Shape::PrivateFolder:
      return 0700;
    case Shape::DataFolder:
      return platform::kDataDirMode;
  }
  return 0600;
}

// Tests the group and other bits only, so a stricter owner mode such as 0400 passes. A data folder
// may keep its execute bits, which let other accounts pass through without listing it: 0711 & 066
// is 0 and passes, while 0755 & 066 is 044 and is too open. Files and private folders allow no
// such bit: 0640 & 077 is 040.
bool modeTooOpen(Shape shape, uint32_t mode) { return (mode & (shape == Shape::DataFolder ? 066u : 077u)) != 0; }

// Appends the entry without looking at the disk. Paths that do not exist drop out later, when
// looseSecretFiles() gets no facts for them.
void addIfPresent(std::vector<Wanted>& out, const std::string& path, Shape shape, std::vector<int64_t> owners = {}) {
  out.push_back({path, shape, std::move(owners)});
}

// The owner of a database server's data folder, which also owns the server's
// password file when the daemon runs as root.
std::vector<int64_t> serverOwner(const std::string& dataFolder) {
  // A failed lookup and a lookup without facts both give an empty list; the password file is then
  // accepted from the daemon's own account alone.
  auto facts = platform::pathFacts(dataFolder);
  if (!facts || !*facts) return {};
  return {(*facts)->owner};
}

// Every path of a folder tree below `dir`, sorted by name at each level.
void walk(std::vector<Wanted>& out, const std::string& dir) {
  // With an error code instead of exceptions, a missing or unreadable folder simply contributes
  // nothing, and an error halfway keeps the entries read so far.
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Directory iteration has no defined order; sorting keeps the finding's text the same from one
  // audit to the next.
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
  for (const auto& e : entries) {
    std::error_code kindEc;
    // Links are skipped before the folder test because is_directory() follows them: a link could
    // otherwise lead the walk out of the tree or round in a circle.
    if (e.is_symlink(kindEc)) continue;
    if (e.is_directory(kindEc)) {
      addIfPresent(out, e.path().string(), Shape::PrivateFolder);
      walk(out, e.path().string());
    } else {
      addIfPresent(out, e.path().string(), Shape::File);
    }
  }
}

// The secret files and folders of the installation, in a fixed order.
std::vector<Wanted> secretPaths(const platform::Paths& paths) {
  // The order of these calls is the order in which paths appear in the finding and in which
  // hardening changes their modes. A new kind of secret has to be added here to be both audited
  // and tightened.
  const fs::path data(paths.Data);
  std::vector<Wanted> out;
  addIfPresent(out, paths.Data, Shape::DataFolder);
  addIfPresent(out, (data / kTokenFile).string(), Shape::File);
  // Covers the database file and the two side files SQLite keeps next to it in write-ahead mode.
  // The log can hold recent rows that are not yet in the main file, so it needs the same
  // protection.
  for (std::string_view suffix : {"", "-wal", "-shm"})
    addIfPresent(out, paths.DBFile() + std::string(suffix), Shape::File);
  addIfPresent(out, (data / "pg" / "superuser.pwd").string(), Shape::File, serverOwner((data / "pgdata").string()));
  addIfPresent(out, (data / "mariadb" / "root.pwd").string(), Shape::File, serverOwner((data / "mariadata").string()));
  const fs::path account = data / "acme" / "account";
  // walk() adds just what lies below a folder, so the folder itself is listed separately; the
  // backups folder further down is handled the same way.
  addIfPresent(out, account.string(), Shape::PrivateFolder);
  walk(out, account.string());
  std::error_code ec;
  std::vector<std::string> keys;
  // Looks at the top level of the certificate folder and picks out the private keys; certificates
  // are public and may stay readable.
  for (fs::directory_iterator it(paths.CertsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".key") keys.push_back(it->path().string());
  }
  std::ranges::sort(keys);
  for (const auto& k : keys) addIfPresent(out, k, Shape::File);
  const std::string backups = (data / "backups").string();
  addIfPresent(out, backups, Shape::PrivateFolder);
  walk(out, backups);
  return out;
}

}  // namespace

bool panelExposed(std::string_view address) {
  std::string host(address);
  // An address that does not split into host and port is judged as a bare host.
  if (auto hp = platform::splitHostPort(address); hp) host = hp->host;
  // An empty host and the two unspecified addresses mean listening on every interface, so they
  // count as exposed.
  if (host.empty() || host == "::" || host == "0.0.0.0") return true;
  if (host == "localhost") return false;
  // No result means the text is not an IP address. Names are not resolved, so a name other than
  // "localhost" counts as exposed, which errs towards reporting.
  auto loopback = platform::ipIsLoopback(host);
  if (!loopback) return true;  // a host name
  return !*loopback;
}

// Returns the listed paths whose mode or owner falls short, in the order of secretPaths(). It
// changes nothing, so the audit, the preview and the real hardening run can share it.
std::vector<LoosePath> looseSecretFiles(const platform::Paths& paths) {
  const int64_t me = platform::currentUserId();
  std::vector<LoosePath> out;
  for (const auto& w : secretPaths(paths)) {
    auto facts = platform::pathFacts(w.path);
    // Skips paths whose facts cannot be read, paths that are absent, and links, so none of these
    // shows up as a finding.
    if (!facts || !*facts || (*facts)->link) continue;
    const platform::PathFacts& f = **facts;
    LoosePath p{.path = w.path, .folder = f.folder, .mode = f.mode, .owner = f.owner, .target = targetMode(w.shape)};
    p.modeLoose = modeTooOpen(w.shape, f.mode);
    // Foreign means neither the daemon's account nor one of the extra owners. With the daemon as
    // user 0 and a database folder owned by 26, a password file owned by 26 is accepted and one
    // owned by 1000 is reported.
    p.foreignOwner = f.owner != me && std::ranges::find(w.owners, f.owner) == w.owners.end();
    if (p.modeLoose || p.foreignOwner) out.push_back(std::move(p));
  }
  return out;
}

// Turns the loose paths into one finding, or none for an empty list. A file with mode 0644 and
// owner bob is named with "(mode 0644, owner bob)" and appears in both a "chmod 600" and a "chown"
// command. The two flags are handled separately, so a caller can clear one to drop its half of the
// text.
std::optional<SecurityFinding> secretFilesFinding(const std::vector<LoosePath>& loose) {
  if (loose.empty()) return std::nullopt;
  const std::string me = platform::userName(platform::currentUserId());
  std::vector<std::string> named;
  // chmod groups by target mode, in the order 600, 700, 711; then chown.
  std::map<uint32_t, std::vector<std::string>> chmods;
  std::vector<std::string> chowns;
  for (const auto& p : loose) {
    std::vector<std::string> why;
    if (p.modeLoose) why.push_back(fmt::format("mode {:04o}", p.mode));
    if (p.foreignOwner) why.push_back("owner " + platform::userName(p.owner));
    named.push_back(fmt::format("{} ({})", p.path, join(why, ", ")));
    if (p.modeLoose) chmods[p.target].push_back(p.path);
    if (p.foreignOwner) chowns.push_back(p.path);
  }
  std::vector<std::string> fixes;
  // One command for each target mode; the map's ascending keys fix their order.
  for (const auto& [mode, list] : chmods) fixes.push_back(fmt::format("chmod {:o} {}", mode, join(list, " ")));
  if (!chowns.empty()) fixes.push_back(fmt::format("chown {} {}", me, join(chowns, " ")));
  return SecurityFinding{std::string(kHigh), "perms-secret-files", "Secret files readable by other accounts",
                         fmt::format("Group or other accounts can read these secrets, or they are not owned by the "
                                     "daemon's account ({}): {}.",
                                     me, join(named, "; ")),
                         join(fixes, "; ")};
}

std::vector<SecurityFinding> Agent::securityAudit() {
  // Works on one copy of the configuration, so all the checks below judge the same settings.
  const config::Config cfg = snapshot();
  // The prod profile raises the missing WAF and sites without TLS from medium to high, and makes
  // the dev-profile finding disappear.
  const bool prod = cfg.Profile == config::kProfileProd;
  std::vector<SecurityFinding> out;
  if (panelExposed(cfg.Panel.Listen)) out.push_back(panelFinding(cfg));
  // The empty address has to be ruled out first, since panelExposed() takes an empty host for a
  // listener on every interface.
  if (!cfg.Server.ToolsListen.empty() && panelExposed(cfg.Server.ToolsListen)) out.push_back(toolsFinding(cfg));
  const std::string& waf = cfg.Security.WAF;
  // An unset value counts as off. Values other than these and "detect" produce no finding.
  if (waf.empty() || waf == "off") {
    out.push_back(finding(prod ? kHigh : kMedium, "waf-off", "Web application firewall disabled",
                          "No request inspection: app-layer attacks (SQLi/XSS/traversal/scanners) reach the "
                          "application unfiltered. The app QOVA serves is the primary attack surface.",
                          "Enable `qova security waf block` (built-in) or `qova security waf modsecurity` (OWASP CRS, "
                          "Linux)."));
  } else if (waf == "detect") {
    out.push_back(finding(kLow, "waf-detect", "WAF in detect-only mode",
                          "Suspicious requests are logged but still served.",
                          "Switch to `qova security waf block` once you've confirmed no false positives."));
  }
  if (!prod) {
    out.push_back(finding(kMedium, "dev-profile", "Running in the dev profile",
                          "The dev profile shows PHP errors to visitors (display_errors on) and uses Let's Encrypt "
                          "staging (untrusted certs) \u2014 leaking paths/dezuv traces on a live site.",
                          "For production run `qova profile prod`."));
  }
  for (const auto& site : cfg.Sites) {
    if (site.Enabled && site.TLS.Mode == config::kTlsOff) out.push_back(siteFinding(site, prod));
  }
  if (platform::kOS == "windows") {
    out.push_back(finding(kLow, "perms-unchecked-windows", "Secret-file permissions not auto-audited (Windows)",
                          "On Windows, file ACLs aren't inspected here. Secrets live under the data dir: api-token, DB "
                          "superuser passwords, ACME keys, node/peer tokens.",
                          "Restrict the data dir to the daemon account, e.g. `icacls <data> /inheritance:r /grant:r "
                          "<account>:(OI)(CI)F`."));
  } else if (auto perms = secretFilesFinding(looseSecretFiles(paths_)); perms) {
    out.push_back(std::move(*perms));
  }
  // When the peers cannot be listed, this finding is left out and the rest of the audit is still
  // returned.
  if (auto peers = store_.ListPeers(); peers && !peers->empty()) {
    out.push_back(finding(kLow, "fleet-transport", "Fleet controller traffic carries tokens over the wire",
                          fmt::format("{} peer controller(s) configured. RequestVote/AppendEntries/config-push are "
                                      "token-authed but sent over HTTP; a leaked peer token + on-path position lets "
                                      "an attacker push replicated config fleet-wide.",
                                      peers->size()),
                          "Keep inter-controller traffic on a private network/VPN and rotate peer tokens."));
  }
  // The sort is stable, so findings of equal severity stay in the order of the checks above.
  std::ranges::stable_sort(out, {}, [](const SecurityFinding& f) { return rank(f.severity); });
  return out;
}

// Reads the current settings, applies or previews each change in turn, then runs the audit to
// collect what is left for a person. An error ends the run at once, and steps already carried out
// are not undone.
Result<HardenResult> Agent::securityHarden(bool dryRun) {
  HardenResult r;
  r.dryRun = dryRun;
  std::vector<std::string> applied;
  // Copied out so that the lock is held just for this block and the steps below work on the
  // copies.
  std::string waf, profile;
  {
    // What the file says now, hand edits included: a preview must name the
    // changes the real run would make, and the real run changes the file.
    std::lock_guard lock(mu_);
    if (dryRun) {
      syncForReadLocked();
    } else if (auto st = syncFromFileLocked(); !st) {
      return std::unexpected(st.error());
    }
    waf = cfg_.Security.WAF;
    profile = cfg_.Profile;
  }
  // Both values already stop requests, so a ModSecurity setup is not replaced by the built-in
  // "block".
  if (waf == "block" || waf == "modsecurity") {
    r.skipped.push_back("WAF already " + waf);
  } else {
    applied.push_back(fmt::format("WAF {} \u2192 block", quote(waf.empty() ? "off" : waf)));
    if (!dryRun) {
      if (auto st = setWAF("block"); !st) return std::unexpected(st.error());
    }
  }
  if (profile == config::kProfileProd) {
    r.skipped.push_back("profile already prod");
  } else {
    applied.push_back(fmt::format("profile {} \u2192 prod", quote(profile.empty() ? "dev" : profile)));
    if (!dryRun) {
      if (auto st = setProfile(std::string(config::kProfileProd)); !st) return std::unexpected(st.error());
    }
  }
  // The modes of the secret files; their owners stay a human decision.
  std::vector<LoosePath> loose = looseSecretFiles(paths_);
  // Paths with just a foreign owner do not count here: no mode changes for them, so nothing may be
  // reported as tightened.
  if (std::ranges::any_of(loose, [](const LoosePath& p) { return p.modeLoose; })) {
    applied.push_back(std::string(kTightened));
    if (!dryRun) {
      for (const auto& p : loose) {
        if (!p.modeLoose) continue;
        if (auto st = platform::setMode(p.path, p.target); !st) {
          return wrap(st.error(), "tighten secret files");
        }
      }
    }
  }
  // After a real run the audit sees the new state. In a preview nothing has changed yet, so it
  // still reports what the run would fix; the filter on kAutoFixed and the branch below take that
  // out.
  for (auto& f : securityAudit()) {
    if (std::ranges::find(kAutoFixed, f.id) != kAutoFixed.end()) continue;
    if (f.id == "perms-secret-files" && dryRun) {
      // What would remain after the modes are tightened: the owners.
      std::vector<LoosePath> left;
      // Clearing the mode flag imitates the tightening. A path with mode 0644 and a foreign owner
      // stays with its chown advice alone, and one with just a loose mode drops out. If none is
      // left, secretFilesFinding() returns nothing and no entry is added.
      for (auto p : loose) {
        if (!p.foreignOwner) continue;
        p.modeLoose = false;
        left.push_back(std::move(p));
      }
      auto rest = secretFilesFinding(left);
      if (rest) r.manual.push_back(std::move(*rest));
      continue;
    }
    r.manual.push_back(std::move(f));
  }
  if (!applied.empty()) {
    // The audit record is written for real changes alone, while a preview still returns its list
    // in `applied`. The text is joined before the list is moved away.
    if (!dryRun) audit("security.harden", join(applied, "; "));
    r.applied = std::move(applied);
  }
  return r;
}

}  // namespace qova::agent
