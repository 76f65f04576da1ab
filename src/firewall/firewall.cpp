#include "firewall/firewall.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "base/context.h"
#include "base/text.h"
#include "platform/firewall.h"
#include "platform/process.h"

namespace qova::firewall {

namespace {

// One tool run may take a while (ufw rewrites its rule files) but must not
// hold a request forever.
constexpr std::chrono::minutes kRunLimit{2};

std::string portProto(int64_t port) { return fmt::format("{}/tcp", port); }

int64_t toInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// --- netsh (Windows) ---

qova::Status netshAllow(int64_t port, std::string_view label) {
  return run(platform::kNetshProgram, netshAllowArgs(port, label));
}
qova::Status netshRemove(int64_t, std::string_view label) {
  return run(platform::kNetshProgram, netshDeleteArgs(label));
}
std::string netshDetail() { return firstLines(output(platform::kNetshProgram, netshStatusArgs()).text, 6); }

// --- ufw ---

qova::Status ufwAllow(int64_t port, std::string_view label) {
  return run(platform::kUfwProgram, ufwAllowArgs(port, label));
}
qova::Status ufwRemove(int64_t, std::string_view label) {
  // ufw deletes by number only: find our rules by their comment.
  auto listed = output(platform::kUfwProgram, {"status", "numbered"});
  if (!listed.status) return listed.status;
  for (int n : ufwRuleNumbers(listed.text, ruleName(label))) {
    if (auto st = run(platform::kUfwProgram, ufwDeleteArgs(n)); !st) return st;
  }
  return {};
}
std::string ufwDetail() { return firstLines(output(platform::kUfwProgram, {"status"}).text, 6); }

// --- firewalld ---

qova::Status firewalldPorts(int64_t port, bool add) {
  for (const auto& args : firewalldPortArgs(port, add)) {
    if (auto st = run(platform::kFirewallCmdProgram, args); !st) return st;
  }
  return {};
}
qova::Status firewalldAllow(int64_t port, std::string_view) { return firewalldPorts(port, true); }
qova::Status firewalldRemove(int64_t port, std::string_view) { return firewalldPorts(port, false); }
std::string readFirewalldDetail() {
  auto state = output(platform::kFirewallCmdProgram, {"--state"});
  auto ports = output(platform::kFirewallCmdProgram, {"--list-ports"});
  return firewalldDetail(state.text, ports.text);
}

// --- nftables ---

bool nftTablePresent() {
  auto tables = output(platform::kNftProgram, {"list", "tables", std::string(kNftFamily)});
  const std::string ours = fmt::format("table {} {}", kNftFamily, kNftTable);
  for (const auto& line : split(tables.text, "\n")) {
    if (trimSpace(line) == ours) return true;
  }
  return false;
}

Result<std::vector<NftRule>> listNftRules() {
  auto listed = output(platform::kNftProgram, nftListChainArgs());
  if (!listed.status) return std::unexpected(listed.status.error());
  return nftRules(listed.text);
}

qova::Status nftAllow(int64_t port, std::string_view label) {
  for (const auto& args : nftEnsureChainArgs()) {
    if (auto st = run(platform::kNftProgram, args); !st) return st;
  }
  auto rules = listNftRules();
  if (!rules) return std::unexpected(rules.error());
  const std::string name = ruleName(label);
  bool present = false;
  for (const auto& r : *rules) {
    if (r.comment != name) continue;
    if (r.port == port && !present) {
      present = true;
      continue;
    }
    // A rule of this name for another port (the listener moved), or a
    // second copy: only one rule per name stays.
    if (auto st = run(platform::kNftProgram, nftDeleteRuleArgs(r.handle)); !st) return st;
  }
  if (present) return {};
  return run(platform::kNftProgram, nftAddRuleArgs(port, label));
}

qova::Status nftRemove(int64_t, std::string_view label) {
  if (!nftTablePresent()) return {};
  auto rules = listNftRules();
  if (!rules) return std::unexpected(rules.error());
  const std::string name = ruleName(label);
  size_t left = 0;
  for (const auto& r : *rules) {
    if (r.comment != name) {
      ++left;
      continue;
    }
    if (auto st = run(platform::kNftProgram, nftDeleteRuleArgs(r.handle)); !st) return st;
  }
  if (left > 0) return {};
  return run(platform::kNftProgram, nftDeleteTableArgs());
}

std::string readNftDetail() {
  if (!nftTablePresent()) return nftDetail({});
  auto listed = output(platform::kNftProgram, nftListChainArgs());
  if (!listed.status) return firstLines(listed.text, 6);
  return nftDetail(nftRules(listed.text));
}

// What each tool does; the platform's name selects the row.
struct Tool {
  std::string_view backend;
  qova::Status (*allow)(int64_t, std::string_view);
  qova::Status (*remove)(int64_t, std::string_view);
  std::string (*detail)();
};
constexpr std::array<Tool, 4> kTools = {{
    {platform::kFirewallNetsh, netshAllow, netshRemove, netshDetail},
    {platform::kFirewallUfw, ufwAllow, ufwRemove, ufwDetail},
    {platform::kFirewallFirewalld, firewalldAllow, firewalldRemove, readFirewalldDetail},
    {platform::kFirewallNftables, nftAllow, nftRemove, readNftDetail},
}};

const Tool* toolFor(std::string_view backend) {
  for (const auto& t : kTools) {
    if (t.backend == backend) return &t;
  }
  return nullptr;
}

}  // namespace

std::string Backend() { return platform::firewallBackend(); }

std::string ruleName(std::string_view label) { return fmt::format("{}{}", kRulePrefix, label); }

qova::Status AllowTCP(int64_t port, std::string_view label) {
  const Tool* t = toolFor(Backend());
  if (t == nullptr) return fail(ErrorKind::Unavailable, "{}", kNoTool);
  return t->allow(port, label);
}

qova::Status RemoveTCP(int64_t port, std::string_view label) {
  const Tool* t = toolFor(Backend());
  if (t == nullptr) return fail(ErrorKind::Unavailable, "{}", kNoTool);
  return t->remove(port, label);
}

Status ShowStatus() {
  Status s;
  s.backend = Backend();
  const Tool* t = toolFor(s.backend);
  s.available = t != nullptr;
  s.detail = t != nullptr ? t->detail() : std::string(kNoToolDetail);
  return s;
}

Output output(std::string_view program, const std::vector<std::string>& args) {
  auto r = platform::run(Context::background().withTimeout(kRunLimit),
                         platform::Command{.program = std::string(program), .args = args, .capture = true});
  if (!r) return {"", fail(r.error().kind(), "{}: {}\n", program, r.error().message())};
  if (!r->status.success()) {
    return {r->output,
            fail(ErrorKind::Other, "{}: {}\n{}", program, platform::exitText(r->status), trimSpace(r->output))};
  }
  return {r->output, {}};
}

qova::Status run(std::string_view program, const std::vector<std::string>& args) {
  return output(program, args).status;
}

std::string firstLines(std::string_view text, int n) {
  std::vector<std::string> kept;
  for (const auto& line : split(replaceAll(std::string(text), "\r\n", "\n"), "\n")) {
    if (static_cast<int>(kept.size()) >= n) break;
    std::string_view t = trimSpace(line);
    if (!t.empty()) kept.emplace_back(t);
  }
  return join(kept, "; ");
}

std::vector<std::string> netshAllowArgs(int64_t port, std::string_view label) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + ruleName(label),
          "dir=in",
          "action=allow",
          "protocol=TCP",
          fmt::format("localport={}", port)};
}

std::vector<std::string> netshDeleteArgs(std::string_view label) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + ruleName(label)};
}

std::vector<std::string> netshStatusArgs() { return {"advfirewall", "show", "allprofiles", "state"}; }

std::vector<std::string> ufwAllowArgs(int64_t port, std::string_view label) {
  return {"allow", portProto(port), "comment", ruleName(label)};
}

std::vector<std::string> ufwDeleteArgs(int number) { return {"--force", "delete", std::to_string(number)}; }

std::vector<int> ufwRuleNumbers(std::string_view numberedStatus, std::string_view ruleName) {
  // "[ 2] 80/tcp (v6)   ALLOW IN   Anywhere (v6)   # QOVA HTTP"
  std::vector<int> out;
  for (const auto& raw : split(numberedStatus, "\n")) {
    std::string_view line = trimSpace(raw);
    if (!line.starts_with('[')) continue;
    size_t close = line.find(']');
    size_t hash = line.rfind(" # ");
    if (close == std::string_view::npos || hash == std::string_view::npos || hash < close) continue;
    if (trimSpace(line.substr(hash + 3)) != ruleName) continue;
    int64_t n = toInt(trimSpace(line.substr(1, close - 1)));
    if (n > 0) out.push_back(static_cast<int>(n));
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

std::vector<std::vector<std::string>> firewalldPortArgs(int64_t port, bool add) {
  std::string op = fmt::format("--{}-port={}", add ? "add" : "remove", portProto(port));
  // The running firewall first, then the stored one it reloads from.
  return {{op}, {"--permanent", op}};
}

std::string firewalldDetail(std::string_view state, std::string_view ports) {
  std::string_view p = trimSpace(ports);
  return fmt::format("{}; open ports: {}", trimSpace(state), p.empty() ? "(none)" : p);
}

std::vector<std::vector<std::string>> nftEnsureChainArgs() {
  // "add" is idempotent for tables and chains. Policy accept: the table only
  // ever opens ports and never drops what other tables let through.
  return {{"add", "table", std::string(kNftFamily), std::string(kNftTable)},
          {"add", "chain", std::string(kNftFamily), std::string(kNftTable), std::string(kNftChain), "{", "type",
           "filter", "hook", "input", "priority", "0", ";", "policy", "accept", ";", "}"}};
}

std::vector<std::string> nftListChainArgs() {
  return {"-a", "list", "chain", std::string(kNftFamily), std::string(kNftTable), std::string(kNftChain)};
}

std::vector<std::string> nftAddRuleArgs(int64_t port, std::string_view label) {
  // nft reads its arguments as one statement; the comment needs its quotes.
  return {"add",
          "rule",
          std::string(kNftFamily),
          std::string(kNftTable),
          std::string(kNftChain),
          "tcp",
          "dport",
          std::to_string(port),
          "accept",
          "comment",
          quote(ruleName(label))};
}

std::vector<std::string> nftDeleteRuleArgs(int64_t handle) {
  return {"delete",
          "rule",
          std::string(kNftFamily),
          std::string(kNftTable),
          std::string(kNftChain),
          "handle",
          std::to_string(handle)};
}

std::vector<std::string> nftDeleteTableArgs() {
  return {"delete", "table", std::string(kNftFamily), std::string(kNftTable)};
}

std::vector<NftRule> nftRules(std::string_view listing) {
  // "tcp dport 80 accept comment \"QOVA HTTP\" # handle 2"
  std::vector<NftRule> out;
  for (const auto& raw : split(listing, "\n")) {
    std::string_view line = trimSpace(raw);
    size_t h = line.rfind("# handle ");
    if (h == std::string_view::npos) continue;
    std::string_view body = trimSpace(line.substr(0, h));
    if (body.empty() || body.ends_with('{') || body.starts_with("type ")) continue;
    NftRule r;
    r.handle = toInt(trimSpace(line.substr(h + 9)));
    auto words = fields(body);
    for (size_t i = 0; i + 2 < words.size(); ++i) {
      if (words[i] == "tcp" && words[i + 1] == "dport") r.port = toInt(words[i + 2]);
    }
    size_t c = body.find("comment \"");
    if (c != std::string_view::npos) {
      std::string_view rest = body.substr(c + 9);
      r.comment = std::string(rest.substr(0, rest.find('"')));
    }
    if (r.handle > 0) out.push_back(std::move(r));
  }
  return out;
}

std::string nftDetail(const std::vector<NftRule>& rules) {
  std::string head = fmt::format("table {} {}", kNftFamily, kNftTable);
  if (rules.empty()) return head + ": no rules";
  std::vector<std::string> parts;
  for (const auto& r : rules) parts.push_back(fmt::format("{} tcp/{}", r.comment, r.port));
  return head + ": " + join(parts, "; ");
}

}  // namespace qova::firewall
