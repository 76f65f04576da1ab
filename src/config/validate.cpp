// The whole-model check. The order of the checks is part of the contract:
// the first failure is the one reported, so one message names one field.

#include <charconv>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "config/config.h"
#include "config/names.h"
#include "config/validate_internal.h"

namespace qova::config {

namespace {

using Check = std::function<Status(const Config&)>;

// Exact, case-sensitive comparison: "Daily" is not "daily". N is deduced, so lists of different
// lengths share this one function.
template <size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& set) {
  for (std::string_view member : set) {
    if (value == member) return true;
  }
  return false;
}

// The leading "" in each of these lists lets an unset field pass. The accepted words are repeated
// by hand in the error messages, so change both together.
constexpr std::array<std::string_view, 4> kBackupSchedules = {"", "off", "hourly", "daily"};
constexpr std::array<std::string_view, 5> kWAFModes = {"", "off", "detect", "block", "modsecurity"};
constexpr std::array<std::string_view, 4> kAppRuntimes = {"", "python", "node", "ruby"};
constexpr std::array<std::string_view, 5> kJobRuntimes = {"", "php", "python", "node", "ruby"};

// A port that may be left at 0 (Load and the orchestrator read 0 as the default).
Status optionalPort(std::string_view path, int64_t port) {
  // 0 has to leave here, because validatePort starts at 1.
  if (port == 0) return {};
  if (auto st = validatePort(port); !st) return wrap(st.error(), "{}", path);
  return {};
}

Status requiredPort(std::string_view path, int64_t port) {
  if (auto st = validatePort(port); !st) return wrap(st.error(), "{}", path);
  return {};
}

Status hostPort(std::string_view path, const std::string& value) {
  if (auto st = validateHostPort(value); !st) return wrap(st.error(), "{}", path);
  return {};
}

// State carried from one site's checks to the next.
struct SiteWalk {
  // Both containers hold views into the Config's own strings, so a walk must not outlive that
  // Config, and its sites must not change while the walk is in use.
  std::unordered_set<std::string_view> names;
  std::unordered_map<std::string_view, std::string_view> claimed;  // domain -> first site
};

// Settles the name first, since later messages identify the site by it; until checkName has
// passed, errors carry the index. walk holds the names and domains of the sites before this one,
// so the sites have to be checked in order with the same walk.
Status checkSite(const Site& site, size_t index, SiteWalk& walk) {
  if (isBlank(site.Name)) return fail(ErrorKind::Invalid, "sites[{}]: name is required", index);
  if (!walk.names.insert(site.Name).second) {
    return fail(ErrorKind::Invalid, "sites[{}]: duplicate site name {}", index, quote(site.Name));
  }
  const std::string name = quote(site.Name);
  if (auto st = checkName(site.Name); !st) return wrap(st.error(), "sites[{}]", index);
  if (!site.Engine.Valid()) {
    return fail(ErrorKind::Invalid, "site {}: invalid engine {} (want hybrid|lean|proxy)", name, quote(site.Engine));
  }
  if (!site.DBEngine.empty() && !isKnownEngine(site.DBEngine)) {
    return fail(ErrorKind::Invalid, "site {}: invalid db_engine {} (want postgres|mariadb)", name,
                quote(site.DBEngine));
  }
  if (site.Engine == kEngineProxy) {
    // The test for a missing app has to come first: the rest of this line and the two checks after
    // it dereference it.
    if (!site.App || site.App->Command.empty()) {
      return fail(ErrorKind::Invalid, "site {}: engine proxy requires app.command", name);
    }
    if (site.App->Port < 1) return fail(ErrorKind::Invalid, "site {}: engine proxy requires app.port", name);
    if (!oneOf(site.App->Runtime, kAppRuntimes)) {
      return fail(ErrorKind::Invalid, "site {}: unknown app.runtime {} (want \"\", \"python\", \"node\", or \"ruby\")",
                  name, quote(site.App->Runtime));
    }
  }
  if (site.Domains.empty()) return fail(ErrorKind::Invalid, "site {}: at least one domain is required", name);
  for (const std::string& domain : site.Domains) {
    if (isBlank(domain)) return fail(ErrorKind::Invalid, "site {}: empty domain", name);
    // try_emplace leaves the first owner in place, so a clash can name it. With a.test on sites
    // one and two, the second insert fails and reports one. A domain listed twice within one site
    // is caught as well.
    auto [it, fresh] = walk.claimed.try_emplace(domain, site.Name);
    if (!fresh) {
      return fail(ErrorKind::Invalid, "site {}: domain {} already used by site {}", name, quote(domain),
                  quote(it->second));
    }
    if (auto st = checkDomain(domain); !st) return wrap(st.error(), "site {}", name);
  }
  if (isBlank(site.Root)) return fail(ErrorKind::Invalid, "site {}: root is required", name);
  if (auto st = checkRoot(site.Root); !st) return wrap(st.error(), "site {}", name);
  if (!site.TLS.Mode.Valid()) {
    return fail(ErrorKind::Invalid, "site {}: invalid tls.mode {} (want off|selfsigned|acme)", name,
                quote(site.TLS.Mode));
  }
  if (site.TLS.Mode == kTlsacme && isBlank(site.TLS.Email)) {
    return fail(ErrorKind::Invalid, "site {}: tls.email is required for acme", name);
  }
  return {};
}

Status checkSites(const Config& cfg) {
  SiteWalk walk;
  walk.names.reserve(cfg.Sites.size());
  walk.claimed.reserve(cfg.Sites.size() * 2);
  for (size_t i = 0; i < cfg.Sites.size(); ++i) {
    if (auto st = checkSite(cfg.Sites[i], i, walk); !st) return st;
  }
  return {};
}

// siteNames must hold the names of all configured sites, as built by checkJobs. Names are unique
// among workers only: a cron job may share one, since checkCron keeps its own set.
Status checkWorkers(const Config& cfg, const std::set<std::string>& siteNames) {
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Workers.size(); ++i) {
    const Worker& w = cfg.Workers[i];
    if (isBlank(w.Name) || w.Command.empty()) {
      return fail(ErrorKind::Invalid, "worker: name and command are required");
    }
    if (!seen.insert(w.Name).second) return fail(ErrorKind::Invalid, "worker {}: duplicate name", quote(w.Name));
    if (auto st = checkJobName(w.Name); !st) return wrap(st.error(), "workers[{}]", i);
    if (!oneOf(w.Runtime, kJobRuntimes)) {
      return fail(ErrorKind::Invalid, "worker {}: invalid runtime {} (want php|python|node|ruby)", quote(w.Name),
                  quote(w.Runtime));
    }
    if (!w.Site.empty() && !siteNames.contains(w.Site)) {
      return fail(ErrorKind::Invalid, "worker {}: unknown site {}", quote(w.Name), quote(w.Site));
    }
  }
  return {};
}

Status checkCron(const Config& cfg, const std::set<std::string>& siteNames) {
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Cron.size(); ++i) {
    const CronJob& job = cfg.Cron[i];
    const std::string name = quote(job.Name);
    if (isBlank(job.Name) || job.Command.empty()) {
      return fail(ErrorKind::Invalid, "cron {}: name and command are required", name);
    }
    if (!seen.insert(job.Name).second) return fail(ErrorKind::Invalid, "cron {}: duplicate name", name);
    if (auto st = checkJobName(job.Name); !st) return wrap(st.error(), "cron[{}]", i);
    // Only success matters here; the interval is discarded. An empty schedule or an interval below
    // one second fails at this point.
    if (auto interval = ParseSchedule(job.Schedule); !interval) {
      return std::unexpected(Error::wrap(fmt::format("cron {}", name), interval.error(), ErrorKind::Invalid));
    }
    if (!oneOf(job.Runtime, kJobRuntimes)) {
      return fail(ErrorKind::Invalid, "cron {}: invalid runtime {} (want php|python|node|ruby)", name,
                  quote(job.Runtime));
    }
    if (!job.Site.empty() && !siteNames.contains(job.Site)) {
      return fail(ErrorKind::Invalid, "cron {}: unknown site {}", name, quote(job.Site));
    }
  }
  return {};
}

Status checkJobs(const Config& cfg) {
  std::set<std::string> siteNames;
  // checkSites comes before this in the table, so the names are already known to be valid and
  // unique. Workers are checked before cron jobs, which fixes whose error is reported when both
  // are wrong.
  for (const Site& site : cfg.Sites) siteNames.insert(site.Name);
  if (auto st = checkWorkers(cfg, siteNames); !st) return st;
  return checkCron(cfg, siteNames);
}

// Tool names become folder and URL path names.
Status checkTools(const Config& cfg) {
  for (size_t i = 0; i < cfg.Tools.size(); ++i) {
    if (auto st = checkName(cfg.Tools[i].Name); !st) return wrap(st.error(), "tools[{}]", i);
  }
  return {};
}

// Every check in the order it runs.
const std::vector<Check>& checks() {
  // Built on the first call and kept; the entries capture nothing, so one table serves every
  // Config. An entry's position decides which error wins: a bad profile hides a bad site. Keep
  // checkSites ahead of checkJobs, so that a faulty site is reported before a job that refers to
  // it.
  static const std::vector<Check> kTable = {
      [](const Config& c) -> Status {
        if (!c.Profile.empty() && !c.Profile.Valid()) {
          return fail(ErrorKind::Invalid, "profile: invalid value {} (want dev|prod)", quote(c.Profile));
        }
        return {};
      },
      [](const Config& c) -> Status {
        if (!oneOf(c.Backup.Schedule, kBackupSchedules)) {
          return fail(ErrorKind::Invalid, "backup.schedule: invalid value {} (want off|hourly|daily)",
                      quote(c.Backup.Schedule));
        }
        return {};
      },
      [](const Config& c) -> Status {
        if (!oneOf(c.Security.WAF, kWAFModes)) {
          return fail(ErrorKind::Invalid, "security.waf: invalid value {} (want off|detect|block|modsecurity)",
                      quote(c.Security.WAF));
        }
        return {};
      },
      [](const Config& c) -> Status {
        if (!c.Database.Engine.empty() && !isKnownEngine(c.Database.Engine)) {
          return fail(ErrorKind::Invalid, "database.engine: invalid value {} (want postgres|mariadb)",
                      quote(c.Database.Engine));
        }
        return {};
      },
      [](const Config& c) -> Status {
        for (const std::string& engine : c.Database.Engines) {
          if (!isKnownEngine(engine)) {
            return fail(ErrorKind::Invalid, "database.engines: invalid engine {} (want postgres|mariadb)",
                        quote(engine));
          }
        }
        return {};
      },
      [](const Config& c) -> Status {
        const std::string& url = c.Telemetry.URL;
        if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
          return fail(ErrorKind::Invalid, "telemetry.url: must be an http(s) URL, got {}", quote(url));
        }
        return {};
      },
      [](const Config& c) { return optionalPort("server.mariadb_port", c.Server.MariaDBPort); },
      [](const Config& c) { return optionalPort("server.redis_port", c.Server.RedisPort); },
      [](const Config& c) -> Status {
        if (auto st = optionalPort("server.mail_smtp_port", c.Server.MailSMTPPort); !st) return st;
        return optionalPort("server.mail_ui_port", c.Server.MailUIPort);
      },
      [](const Config& c) -> Status {
        if (c.Controller.Priority < 0) return fail(ErrorKind::Invalid, "controller.priority must be >= 0");
        return {};
      },
      [](const Config& c) -> Status {
        // Unlike the other three listeners, this one may be empty.
        if (c.Server.ToolsListen.empty()) return {};
        return hostPort("server.tools_listen", c.Server.ToolsListen);
      },
      [](const Config& c) { return hostPort("server.listen", c.Server.Listen); },
      [](const Config& c) { return hostPort("server.https_listen", c.Server.HTTPSListen); },
      [](const Config& c) -> Status {
        if (auto st = requiredPort("server.apache_loopback_port", c.Server.ApacheLoopbackPort); !st) return st;
        if (auto st = requiredPort("server.phpfpm_loopback_port", c.Server.PHPFPMLoopbackPort); !st) return st;
        return requiredPort("server.postgres_port", c.Server.PostgresPort);
      },
      [](const Config& c) { return hostPort("panel.listen", c.Panel.Listen); },
      checkSites,
      checkJobs,
      checkTools,
  };
  return kTable;
}

}  // namespace

// Takes 64 bits so that a value too large for a port arrives whole and can be shown in the
// message: 65536 is refused, not cut to 0.
Status validatePort(int64_t port) {
  if (port < 1 || port > 65535) return fail(ErrorKind::Invalid, "port {} out of range 1-65535", port);
  return {};
}

// Splits at the last ':' and judges the pieces by position, without resolving the host. An empty
// host is accepted: ":80" has its colon at 0, nothing before it, and port 80. A host with colons
// of its own has to stand in brackets.
Status validateHostPort(std::string_view s) {
  auto splitFailure = [&](std::string_view reason) {
    return fail(ErrorKind::Invalid, "expected host:port, got {}: {}", quote(s), reason);
  };
  size_t last = s.rfind(':');
  if (last == std::string_view::npos) return splitFailure("missing port in address");
  size_t hostStart = 0;  // where '[' may no longer appear
  size_t hostEnd = 0;    // where ']' may no longer appear
  if (s.starts_with('[')) {
    // For "[::1]:80" the ']' is at 4 and the last ':' at 5, so close + 1 == last and the form is
    // right.
    size_t close = s.find(']');
    if (close == std::string_view::npos) return splitFailure("missing ']' in address");
    // Has to come before the next check, which reads s[close + 1]: in "[::1]" that index is the
    // end of the text.
    if (close + 1 == s.size()) return splitFailure("missing port in address");
    if (close + 1 != last) {
      // "[::1]:80:90" has a ':' after the bracket and reports too many colons; "[::1]80" has an
      // '8' there and reports a missing port.
      return splitFailure(s[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    hostStart = 1;
    hostEnd = close + 1;
  } else if (s.substr(0, last).find(':') != std::string_view::npos) {
    // Reached by a bare IPv6 address such as "::1:80", where the end of the host cannot be told.
    return splitFailure("too many colons in address");
  }
  // Starts after the opening bracket if there was one, so a '[' from here on is out of place, in
  // the port too. The next line does the same for ']'.
  if (s.substr(hostStart).find('[') != std::string_view::npos) return splitFailure("unexpected '[' in address");
  if (s.substr(hostEnd).find(']') != std::string_view::npos) return splitFailure("unexpected ']' in address");

  std::string_view portText = s.substr(last + 1);
  std::string_view digits = portText;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    // The sign is taken off by hand because from_chars accepts no '+'. A '-' is remembered, so
    // "-5" is reported as port -5 out of range and not as malformed text.
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars takes a '-' of its own, so the first character must be a digit: "--5" would
  // otherwise read as -5, be negated and pass as port 5. The end test refuses "80x", and a number
  // too big for 64 bits shows up in ec.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return fail(ErrorKind::Invalid, "invalid port {}", quote(portText));
  }
  return validatePort(negative ? -port : port);
}

Status Config::Validate() const {
  // Stops at the first failure, so a later check may count on the earlier ones having passed.
  for (const Check& check : checks()) {
    if (auto st = check(*this); !st) return st;
  }
  return {};
}

}  // namespace qova::config
