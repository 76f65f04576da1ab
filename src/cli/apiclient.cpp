#include "cli/apiclient.h"

#include <filesystem>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/file.h"
#include "config/config.h"
#include "platform/address.h"

namespace qova::cli {

Result<std::string> panelBaseURL(const platform::Paths& paths) {
  auto cfg = config::Load(paths.ConfigFile());
  if (!cfg) {
    if (cfg.error().kind() == ErrorKind::NotFound) return std::string(kDefaultPanelURL);
    return std::unexpected(cfg.error());
  }
  // Load's checks refuse a listen address without a port.
  auto hp = platform::splitHostPort(cfg->Panel.Listen);
  if (!hp) return std::string(kDefaultPanelURL);
  std::string host = hp->host;
  // A wildcard listener is reached on loopback.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, hp->port);
  return fmt::format("http://{}:{}", host, hp->port);
}

std::string localToken(const platform::Paths& paths) {
  auto text = readFile(std::filesystem::path(paths.Data) / agent::kTokenFile);
  if (!text) return {};
  return std::string(trimSpace(*text));
}

client::Client newClient(const Globals& g) {
  platform::Paths paths = resolvePaths(g);
  auto base = panelBaseURL(paths);
  if (!base) return client::Client::refusing(base.error());
  // An unreachable daemon's message says which home's settings chose the
  // address: with several installations on one host that is the question.
  std::error_code ec;
  const std::string file = paths.ConfigFile();
  std::string origin = std::filesystem::exists(file, ec) ? "address from " + file : "default address: no " + file;
  return client::Client::New(std::move(*base), localToken(paths)).withOrigin(std::move(origin));
}

Status printJSON(std::ostream& out, const client::Json& value) {
  std::string text;
  try {
    text = wire::replyText(value);
  } catch (const std::exception& e) {
    return fail("encode json: {}", e.what());
  }
  out << text;
  if (text.empty() || text.back() != '\n') out << '\n';
  return {};
}

std::string dash(std::string_view s) { return s.empty() ? std::string("-") : std::string(s); }

void writeStatus(std::ostream& out, const client::StatusReply& s) {
  std::string waf = s.waf.empty() ? "off" : s.waf;
  if (!s.wafEffective.empty()) waf += fmt::format(" (in force: built-in {})", s.wafEffective);
  out << fmt::format("Dezuv: {}   Profile: {}   WAF: {}\n", s.running ? "running" : "stopped", s.profile, waf);
  out << '\n';
  constexpr auto kRow = "{:<10} {:<14} {:<9} {:<8} {}\n";
  out << fmt::format(kRow, "COMPONENT", "INSTALLED", "STATE", "PID", "UPTIME");
  for (const auto& c : s.components.value_or(std::vector<client::ComponentReport>{})) {
    std::string installed = c.Installed ? c.Version : "no";
    std::string pid = c.PID == 0 ? "" : std::to_string(c.PID);
    out << fmt::format(kRow, c.Name, installed, c.State, pid, c.Uptime);
    if (!c.Err.empty()) out << "    \u2514\u2500 error: " << c.Err << '\n';
  }
  const auto php = s.phpVersions.value_or(std::vector<client::PHPVersionReport>{});
  if (!php.empty()) {
    out << "\nPHP versions:\n";
    for (const auto& v : php) {
      std::string channels = v.Channels.empty() ? "" : " [" + join(v.Channels, ",") + "]";
      std::string state = v.Installed ? " installed" : "";
      if (v.Running) state += " running";
      out << "  " << v.Version << channels << state << '\n';
    }
  }
  std::vector<std::string> enabled;
  for (const auto& t : s.tools.value_or(std::vector<client::ToolReport>{})) {
    if (t.Enabled) enabled.push_back(t.Name + t.Path);
  }
  if (!enabled.empty()) out << "\nTools enabled: " << join(enabled, ", ") << '\n';
  const auto sites = s.sites.value_or(std::vector<client::SiteStatus>{});
  out << "\nSites: " << sites.size() << '\n';
  for (const auto& site : sites) {
    out << fmt::format("  {:<16} {:<7} {}\n", site.name, site.engine, listText(site.domains));
  }
}

Status printStatus(std::ostream& out, const client::Client& c) {
  auto s = c.Status();
  if (!s) return fail(s.error());
  std::ostringstream text;
  writeStatus(text, *s);
  out << text.str();
  return {};
}

}  // namespace qova::cli
