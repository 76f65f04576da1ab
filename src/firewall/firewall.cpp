/*
 * Opens and closes inbound TCP ports through the host's own firewall tool and reports its state.
 * The backend name selects a row of kTools, whose functions build argument lists, run the program
 * through output or run, and parse what it prints. Rules are marked with ruleName(label), and
 * netsh, ufw and nftables find them again by that mark, while firewalld knows only the port. No
 * list of rules is held in memory: what exists is read from the tool on each call. For nftables,
 * checkOpen also looks for other tables that would still drop the ports, and is of use after
 * AllowTCP has run.
 */
#include "firewall/firewall.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/text.h"
#include "platform/firewall.h"
#include "platform/process.h"

namespace qova::firewall {

namespace {

// One tool run may take a while (ufw rewrites its rule files) but must not
// hold a request forever.
constexpr std::chrono::minutes kRunLimit{2};

// The "80/tcp" notation that ufw and firewalld share.
std::string portProto(int64_t port) { return fmt::format("{}/tcp", port); }

// The whole text must be a number: "12a", an empty text and an overflowing value all give 0.
// Callers can read 0 as "none" because rule numbers, handles and ports start at 1.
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
// The port is unused: netsh deletes every rule that carries the name, whatever port it was made
// for.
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
  // The numbers come highest first because ufw renumbers the rules behind a deleted one: deleting
  // 2 before 5 would turn the old 5 into 4. No match leaves nothing to do and counts as success.
  for (int n : ufwRuleNumbers(listed.text, ruleName(label))) {
    if (auto st = run(platform::kUfwProgram, ufwDeleteArgs(n)); !st) return st;
  }
  return {};
}
std::string ufwDetail() { return firstLines(output(platform::kUfwProgram, {"status"}).text, 6); }

// --- firewalld ---

qova::Status firewalldPorts(int64_t port, bool add) {
  // Stops at the first failure, so the stored configuration is left alone when the running
  // firewall refuses the change.
  for (const auto& args : firewalldPortArgs(port, add)) {
    if (auto st = run(platform::kFirewallCmdProgram, args); !st) return st;
  }
  return {};
}
// firewalld's ports carry no comment, so the label is dropped and the port is the only key for
// adding and removing.
qova::Status firewalldAllow(int64_t port, std::string_view) { return firewalldPorts(port, true); }
qova::Status firewalldRemove(int64_t port, std::string_view) { return firewalldPorts(port, false); }
std::string readFirewalldDetail() {
  // The exit status is ignored on purpose: a stopped firewalld makes --state fail, yet its text is
  // what the status line should show.
  auto state = output(platform::kFirewallCmdProgram, {"--state"});
  auto ports = output(platform::kFirewallCmdProgram, {"--list-ports"});
  return firewalldDetail(state.text, ports.text);
}

// --- nftables ---

bool nftTablePresent() {
  // The whole trimmed line is compared, so a table whose name only begins with ours does not
  // count.
  auto tables = output(platform::kNftProgram, {"list", "tables", std::string(kNftFamily)});
  const std::string ours = fmt::format("table {} {}", kNftFamily, kNftTable);
  for (const auto& line : split(tables.text, "\n")) {
    if (trimSpace(line) == ours) return true;
  }
  return false;
}

// Listing fails when the chain does not exist, so nftAllow creates the chain first and nftRemove
// checks for the table first.
Result<std::vector<NftRule>> listNftRules() {
  auto listed = output(platform::kNftProgram, nftListChainArgs());
  if (!listed.status) return std::unexpected(listed.status.error());
  return nftRules(listed.text);
}

// Leaves exactly one rule of this name, for this port, however often it is called. The chain is
// ensured first, then the existing rules are compared, and a rule is added only if none fits.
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
    // The first rule with the right port is kept. With port 80 on handle 2 and port 8080 on
    // handles 3 and 4, allowing 8080 keeps 3, deletes 2 and 4, and adds nothing.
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
  // Without the table there is no rule of ours, so removal has already succeeded; going on would
  // fail at the listing.
  if (!nftTablePresent()) return {};
  auto rules = listNftRules();
  if (!rules) return std::unexpected(rules.error());
  const std::string name = ruleName(label);
  // Counts the rules of other names, which decide below whether the table is still needed.
  size_t left = 0;
  for (const auto& r : *rules) {
    if (r.comment != name) {
      ++left;
      continue;
    }
    if (auto st = run(platform::kNftProgram, nftDeleteRuleArgs(r.handle)); !st) return st;
  }
  // The table goes with its last rule, so that removing every label leaves nothing of ours in the
  // ruleset.
  if (left > 0) return {};
  return run(platform::kNftProgram, nftDeleteTableArgs());
}

// An empty result means that no blocker was found, not that the ports are proven open: a ruleset
// that cannot be listed gives the same answer.
std::vector<NftBlocker> readNftBlockers(const std::vector<int64_t>& ports) {
  if (ports.empty()) return {};
  auto listed = output(platform::kNftProgram, nftListRulesetArgs());
  if (!listed.status) return {};
  return nftBlockers(listed.text, ports);
}

std::string readNftDetail() {
  if (!nftTablePresent()) return nftDetail({});
  auto listed = output(platform::kNftProgram, nftListChainArgs());
  // When the chain cannot be listed, the tool's own message becomes the detail.
  if (!listed.status) return firstLines(listed.text, 6);
  const std::vector<NftRule> rules = nftRules(listed.text);
  std::string detail = nftDetail(rules);
  std::vector<int64_t> ports;
  for (const auto& r : rules) {
    // Port 0 stands for a rule whose port could not be read as a single number, so there is
    // nothing to check for it.
    if (r.port > 0) ports.push_back(r.port);
  }
  for (const auto& b : readNftBlockers(ports)) detail += "; blocked: " + blockerText(b);
  return detail;
}

// --- reading another table's chain ---

bool isPortMatch(const nlohmann::json& expr) {
  // Recognises the JSON form of "tcp dport ...". The "th" protocol is nftables' generic transport
  // header, which covers TCP as well.
  if (!expr.is_object() || !expr.contains("match")) return false;
  const auto& left = expr["match"].value("left", nlohmann::json());
  if (!left.is_object() || !left.contains("payload")) return false;
  const auto& payload = left["payload"];
  const std::string proto = payload.value("protocol", "");
  return (proto == "tcp" || proto == "th") && payload.value("field", "") == "dport";
}

// Recognises "meta l4proto tcp". It holds for every TCP connection, so ruleVerdict can pass over
// it without narrowing the rule.
bool isTcpProtocolMatch(const nlohmann::json& expr) {
  if (!expr.is_object() || !expr.contains("match")) return false;
  const auto& m = expr["match"];
  const auto& left = m.value("left", nlohmann::json());
  if (!left.is_object() || !left.contains("meta")) return false;
  return left["meta"].value("key", "") == "l4proto" && m.value("right", nlohmann::json()) == "tcp";
}

// True when `right` (a number, a range or a set of them) holds the port.
bool holdsPort(const nlohmann::json& right, int64_t port) {
  // The bounds of a range are inclusive, and set elements are checked by recursion because a set
  // may mix numbers and ranges: 22 and 8000-8100 together hold 8080. Other forms, such as a
  // reference to a named set, count as not holding the port.
  if (right.is_number_integer()) return right.get<int64_t>() == port;
  if (!right.is_object()) return false;
  if (right.contains("range")) {
    const auto& r = right["range"];
    return r.is_array() && r.size() == 2 && r[0].is_number_integer() && r[1].is_number_integer() &&
           r[0].get<int64_t>() <= port && port <= r[1].get<int64_t>();
  }
  if (right.contains("set") && right["set"].is_array()) {
    for (const auto& e : right["set"]) {
      if (holdsPort(e, port)) return true;
    }
  }
  return false;
}

// Statements that neither restrict nor decide.
bool isBookkeeping(const nlohmann::json& expr) {
  return expr.is_object() && (expr.contains("counter") || expr.contains("log") || expr.contains("comment"));
}

// What one rule decides for a port: nothing, accept, drop of that port
// (a rule matching it), or drop of everything still undecided.
enum class Verdict { None, Accept, DropPort, DropAll };

// Reads a rule as conditions followed by one final verdict. For port 80, "tcp dport 22 accept"
// gives None, "tcp dport 80 drop" gives DropPort, and "counter drop" gives DropAll.
Verdict ruleVerdict(const nlohmann::json& exprs, int64_t port) {
  if (!exprs.is_array() || exprs.empty()) return Verdict::None;
  // Only the last statement is taken as the verdict; a rule ending in something else, such as a
  // jump, decides nothing here.
  const auto& last = exprs.back();
  const bool accepts = last.is_object() && last.contains("accept");
  const bool drops = last.is_object() && (last.contains("drop") || last.contains("reject"));
  if (!accepts && !drops) return Verdict::None;
  bool portMatched = false;
  for (size_t i = 0; i + 1 < exprs.size(); ++i) {
    const auto& e = exprs[i];
    // Counters, logs and the TCP test are skipped, so that "counter drop" is still seen as
    // dropping everything.
    if (isBookkeeping(e) || isTcpProtocolMatch(e)) continue;
    if (!isPortMatch(e)) return Verdict::None;  // another condition: not every connection
    const auto& m = e["match"];
    const std::string op = m.value("op", "");
    // Only equality and membership are evaluated; a rule with another operator, such as !=, counts
    // as undecided.
    if ((op != "==" && op != "in") || !holdsPort(m.value("right", nlohmann::json()), port)) return Verdict::None;
    portMatched = true;
  }
  if (accepts) return Verdict::Accept;
  return portMatched ? Verdict::DropPort : Verdict::DropAll;
}

// What each tool does; the platform's name selects the row.
struct Tool {
  std::string_view backend;
  qova::Status (*allow)(int64_t, std::string_view);
  qova::Status (*remove)(int64_t, std::string_view);
  std::string (*detail)();
};
// Supporting another tool takes a row here with its three functions; the public functions need no
// change.
constexpr std::array<Tool, 4> kTools = {{
    {platform::kFirewallNetsh, netshAllow, netshRemove, netshDetail},
    {platform::kFirewallUfw, ufwAllow, ufwRemove, ufwDetail},
    {platform::kFirewallFirewalld, firewalldAllow, firewalldRemove, readFirewalldDetail},
    {platform::kFirewallNftables, nftAllow, nftRemove, readNftDetail},
}};

// Null covers an unknown name and a host without a supported tool. The pointer stays valid because
// the table is a constant.
const Tool* toolFor(std::string_view backend) {
  for (const auto& t : kTools) {
    if (t.backend == backend) return &t;
  }
  return nullptr;
}

}  // namespace

std::string Backend() { return platform::firewallBackend(); }

// This text is the identity of a rule, as in "QOVA HTTP". Changing how it is built would leave
// rules from earlier runs unfound and therefore never removed.
std::string ruleName(std::string_view label) { return fmt::format("{}{}", kRulePrefix, label); }

qova::Status AllowTCP(int64_t port, std::string_view label) {
  const Tool* t = toolFor(Backend());
  if (t == nullptr) return fail(ErrorKind::Unavailable, "{}", kNoTool);
  return t->allow(port, label);
}

// Callers must pass the same port and label as for AllowTCP: firewalld removes by port, the other
// tools by label.
qova::Status RemoveTCP(int64_t port, std::string_view label) {
  const Tool* t = toolFor(Backend());
  if (t == nullptr) return fail(ErrorKind::Unavailable, "{}", kNoTool);
  return t->remove(port, label);
}

// Needed for nftables because an accept there ends only its own chain, and a drop in another chain
// on the same hook still wins. For other backends it returns success without looking.
qova::Status checkOpen(const std::vector<int64_t>& ports) {
  if (Backend() != platform::kFirewallNftables) return {};
  auto blockers = readNftBlockers(ports);
  if (blockers.empty()) return {};
  std::vector<std::string> named;
  for (const auto& b : blockers) named.push_back(blockerText(b));
  return fail(ErrorKind::Other,
              "the ports stay closed: {}; an accept rule in table {} {} cannot override another table's drop "
              "(our rules stay in place; allow the ports in that chain)",
              join(named, "; "), kNftFamily, kNftTable);
}

// Returns no error: a missing tool shows as available = false with a fixed text, and a failing
// tool shows in the detail.
Status ShowStatus() {
  Status s;
  s.backend = Backend();
  const Tool* t = toolFor(s.backend);
  s.available = t != nullptr;
  s.detail = t != nullptr ? t->detail() : std::string(kNoToolDetail);
  return s;
}

// Text and status are returned separately so that a caller can use what a failing tool printed. If
// the run gives no result at all, the text is empty and the error keeps the runner's kind.
Output output(std::string_view program, const std::vector<std::string>& args) {
  auto r = platform::run(Context::background().withTimeout(kRunLimit),
                         platform::Command{.program = std::string(program), .args = args, .capture = true});
  if (!r) return {"", fail(r.error().kind(), "{}: {}\n", program, r.error().message())};
  if (!r->status.success()) {
    // A non-zero exit becomes an error naming the program, its exit and its output, while the
    // untrimmed output stays in the text.
    return {r->output,
            fail(ErrorKind::Other, "{}: {}\n{}", program, platform::exitText(r->status), trimSpace(r->output))};
  }
  return {r->output, {}};
}

qova::Status run(std::string_view program, const std::vector<std::string>& args) {
  return output(program, args).status;
}

// The limit n counts non-blank lines. "Status: active", a blank line and "To" become "Status:
// active; To"; Windows line ends are converted first so that no stray carriage return remains.
std::string firstLines(std::string_view text, int n) {
  std::vector<std::string> kept;
  for (const auto& line : split(replaceAll(std::string(text), "\r\n", "\n"), "\n")) {
    if (static_cast<int>(kept.size()) >= n) break;
    std::string_view t = trimSpace(line);
    if (!t.empty()) kept.emplace_back(t);
  }
  return join(kept, "; ");
}

// The name stays one argument even with a space in it, and netshDeleteArgs must build the same
// text to find the rule.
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

// The comment is what ufwRuleNumbers looks for later; without it the rule could not be told from
// the user's own.
std::vector<std::string> ufwAllowArgs(int64_t port, std::string_view label) {
  return {"allow", portProto(port), "comment", ruleName(label)};
}

// --force skips ufw's confirmation question, which nobody is there to answer.
std::vector<std::string> ufwDeleteArgs(int number) { return {"--force", "delete", std::to_string(number)}; }

// One allowed port usually shows as two rows, IPv4 and IPv6, with the same comment, so several
// numbers may come back.
std::vector<int> ufwRuleNumbers(std::string_view numberedStatus, std::string_view ruleName) {
  // "[ 2] 80/tcp (v6)   ALLOW IN   Anywhere (v6)   # QOVA HTTP"
  std::vector<int> out;
  for (const auto& raw : split(numberedStatus, "\n")) {
    std::string_view line = trimSpace(raw);
    if (!line.starts_with('[')) continue;
    size_t close = line.find(']');
    size_t hash = line.rfind(" # ");
    if (close == std::string_view::npos || hash == std::string_view::npos || hash < close) continue;
    // The comment is compared whole, so looking for "QOVA HTTP" does not also catch "QOVA HTTPS".
    if (trimSpace(line.substr(hash + 3)) != ruleName) continue;
    // Takes what lies between the brackets: "[ 2]" gives " 2", trimmed to 2. A row without a
    // usable number is skipped.
    int64_t n = toInt(trimSpace(line.substr(1, close - 1)));
    if (n > 0) out.push_back(static_cast<int>(n));
  }
  // Sorting through reverse iterators gives descending order, which ufwRemove depends on.
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Both commands are needed: the running change alone is lost at the next reload, and the permanent
// one alone has no effect until then.
std::vector<std::vector<std::string>> firewalldPortArgs(int64_t port, bool add) {
  std::string op = fmt::format("--{}-port={}", add ? "add" : "remove", portProto(port));
  // The running firewall first, then the stored one it reloads from.
  return {{op}, {"--permanent", op}};
}

std::string firewalldDetail(std::string_view state, std::string_view ports) {
  std::string_view p = trimSpace(ports);
  return fmt::format("{}; open ports: {}", trimSpace(state), p.empty() ? "(none)" : p);
}

// The table must come before the chain that lives in it. Braces and semicolons are plain
// arguments, as no shell reads them and they need no escaping.
std::vector<std::vector<std::string>> nftEnsureChainArgs() {
  // "add" is idempotent for tables and chains. Policy accept: the table only
  // ever opens ports and never drops what other tables let through.
  return {{"add", "table", std::string(kNftFamily), std::string(kNftTable)},
          {"add", "chain", std::string(kNftFamily), std::string(kNftTable), std::string(kNftChain), "{", "type",
           "filter", "hook", "input", "priority", "0", ";", "policy", "accept", ";", "}"}};
}

// -a prints the handles; without them nftRules would skip every line and no rule could be deleted.
std::vector<std::string> nftListChainArgs() {
  return {"-a", "list", "chain", std::string(kNftFamily), std::string(kNftTable), std::string(kNftChain)};
}

// Unlike tables and chains, adding a rule twice makes two rules, which is why nftAllow looks for
// an existing one first.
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

// A handle stays the same while other rules are deleted, so callers can work through one listing
// in order, which ufw's numbers do not allow.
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
    // The last occurrence is used, so the same words inside a rule's comment do not mislead the
    // search.
    size_t h = line.rfind("# handle ");
    if (h == std::string_view::npos) continue;
    std::string_view body = trimSpace(line.substr(0, h));
    // Table and chain headers carry handles too; their opening brace tells them from rules.
    if (body.empty() || body.ends_with('{') || body.starts_with("type ")) continue;
    NftRule r;
    r.handle = toInt(trimSpace(line.substr(h + 9)));
    auto words = fields(body);
    // The bound guarantees a word after "dport". A set such as "{ 80, 443 }" yields "{" there, so
    // the port stays 0.
    for (size_t i = 0; i + 2 < words.size(); ++i) {
      if (words[i] == "tcp" && words[i + 1] == "dport") r.port = toInt(words[i + 2]);
    }
    size_t c = body.find("comment \"");
    // A rule without a comment keeps an empty name, so nftRemove counts it among the rules that
    // keep the table alive.
    if (c != std::string_view::npos) {
      std::string_view rest = body.substr(c + 9);
      r.comment = std::string(rest.substr(0, rest.find('"')));
    }
    if (r.handle > 0) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> nftListRulesetArgs() { return {"-j", "list", "ruleset"}; }

// First collects the input chains with their rules, then plays each port through each chain. A
// chain that stops at least one port gives one entry listing all the ports it stops.
std::vector<NftBlocker> nftBlockers(std::string_view rulesetJson, const std::vector<int64_t>& ports) {
  // Parsing without exceptions returns a discarded value for bad JSON, which ends as an empty
  // list.
  auto doc = nlohmann::json::parse(rulesetJson, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) return {};
  // Base chains on the input hook of the families that see IPv4 and IPv6
  // traffic, ours excepted, in listing order; then their rules in order.
  struct Chain {
    NftBlocker b;
    bool policyDrop = false;
    // Points into doc, which must outlive the chains and stay unmodified while they are used.
    std::vector<const nlohmann::json*> rules;
  };
  std::vector<Chain> chains;
  // The returned pointer is valid only until the next chain is added, since the vector may move
  // its elements; it is used at once.
  auto find = [&](const std::string& family, const std::string& table, const std::string& chain) -> Chain* {
    for (auto& c : chains) {
      if (c.b.family == family && c.b.table == table && c.b.chain == chain) return &c;
    }
    return nullptr;
  };
  for (const auto& item : doc["nftables"]) {
    if (!item.is_object()) continue;
    if (item.contains("chain")) {
      const auto& c = item["chain"];
      const std::string family = c.value("family", "");
      const std::string table = c.value("table", "");
      // A chain without a hook is reached only by jumps, so it and its rules are left out.
      if (c.value("hook", "") != "input" || (family != "inet" && family != "ip" && family != "ip6")) continue;
      // Our own table is skipped because it only ever accepts.
      if (family == kNftFamily && table == kNftTable) continue;
      Chain ch;
      ch.b.family = family;
      ch.b.table = table;
      ch.b.chain = c.value("name", "");
      ch.policyDrop = c.value("policy", "") == "drop";
      chains.push_back(std::move(ch));
    } else if (item.contains("rule")) {
      const auto& r = item["rule"];
      // A rule counts only if its chain was kept earlier in the listing; rules of skipped chains
      // find no match.
      Chain* ch = find(r.value("family", ""), r.value("table", ""), r.value("chain", ""));
      if (ch != nullptr && r.contains("expr")) ch->rules.push_back(&r["expr"]);
    }
  }
  std::vector<NftBlocker> out;
  for (auto& ch : chains) {
    for (int64_t port : ports) {
      Verdict v = Verdict::None;
      // The first rule that decides wins, as in nftables. With policy drop and "tcp dport 22
      // accept", port 22 is accepted while port 80 stays undecided and falls to the policy.
      for (const auto* exprs : ch.rules) {
        v = ruleVerdict(*exprs, port);
        if (v != Verdict::None) break;
      }
      std::string_view reason;
      if (v == Verdict::DropAll) reason = "final drop";
      if (v == Verdict::DropPort) reason = "drop rule";
      if (v == Verdict::None && ch.policyDrop) reason = "policy drop";
      if (reason.empty()) continue;
      // The first port's cause names the chain's.
      if (ch.b.ports.empty()) ch.b.reason = reason;
      ch.b.ports.push_back(port);
    }
    if (!ch.b.ports.empty()) out.push_back(std::move(ch.b));
  }
  return out;
}

// Reads like "table inet filter chain input drops tcp/80, tcp/443 (policy drop)".
std::string blockerText(const NftBlocker& b) {
  std::vector<std::string> ports;
  for (int64_t p : b.ports) ports.push_back(fmt::format("tcp/{}", p));
  return fmt::format("table {} {} chain {} drops {} ({})", b.family, b.table, b.chain, join(ports, ", "), b.reason);
}

// An empty list reads as "no rules", which readNftDetail also uses when the table does not exist.
std::string nftDetail(const std::vector<NftRule>& rules) {
  std::string head = fmt::format("table {} {}", kNftFamily, kNftTable);
  if (rules.empty()) return head + ": no rules";
  std::vector<std::string> parts;
  for (const auto& r : rules) parts.push_back(fmt::format("{} tcp/{}", r.comment, r.port));
  return head + ": " + join(parts, "; ");
}

}  // namespace qova::firewall
