// Package firewall opens and closes the inbound rules for the public web
// ports on the host's firewall, and reports the firewall's state. Which tool
// it drives is the platform's choice (platform/firewall.h). It runs each
// tool directly with an argument list, never through a shell, and touches
// only rules of its own: named "QOVA <label>" where the tool names rules, in
// the table `inet qova` with nftables, and by port with firewalld, whose
// ports carry no names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qova::firewall {

// The texts the operations answer with when no tool is in charge.
inline constexpr std::string_view kNoTool = "no supported firewall tool found on this host";
inline constexpr std::string_view kNoToolDetail = "no managed firewall tool detected; open ports manually";
// Every rule's name is this prefix and a label ("HTTP", "HTTPS").
inline constexpr std::string_view kRulePrefix = "QOVA ";
// The nftables table that holds every rule of ours, and its chain.
inline constexpr std::string_view kNftFamily = "inet";
inline constexpr std::string_view kNftTable = "qova";
inline constexpr std::string_view kNftChain = "input";

// The firewall's state as the status route reports it.
struct Status {
  std::string backend;     // the platform's name for the tool, or "none"
  bool available = false;  // backend is not "none"
  std::string detail;      // the tool's state summary, or kNoToolDetail
};

// The tool in charge, asked afresh at every call.
std::string Backend();

// Adds the inbound allow rule for TCP `port` named "QOVA <label>". Adding a
// rule that is there already changes nothing. Errors: kNoTool without a
// tool; a failed run (see run).
qova::Status AllowTCP(int64_t port, std::string_view label);
// Deletes the rule named "QOVA <label>" (firewalld: the port, as its ports
// have no names); with nftables, the last rule out takes the table with it.
// Deleting a rule that is not there succeeds, except with netsh, which
// reports it. Errors as AllowTCP.
qova::Status RemoveTCP(int64_t port, std::string_view label);
// The state summary; never fails (a failing tool's output is the detail).
// With nftables it also names each other table's chain that drops the
// ports our rules open.
Status ShowStatus();
// Checks that the TCP `ports` are not dropped by a chain we do not own: an
// accept in our table cannot override a drop of another table, and other
// tables are never changed. Only nftables is looked at; other tools pass.
// Errors: one naming each such table and chain (our rules stay in place).
qova::Status checkOpen(const std::vector<int64_t>& ports);

// The rule name for a label.
std::string ruleName(std::string_view label);

// --- helpers, public for tests ---

// Runs the program with the arguments, collecting standard output and error
// together. A failure (not started, non-zero exit, time limit) reads
// "<program>: <cause>\n<output trimmed>".
qova::Status run(std::string_view program, const std::vector<std::string>& args);
// The same run, answering the collected output whether or not it
// succeeded, beside the error run would give.
struct Output {
  std::string text;
  qova::Status status;
};
Output output(std::string_view program, const std::vector<std::string>& args);
// The first n lines that are not blank, each trimmed, joined with "; "
// ("\r\n" counts as one line break).
std::string firstLines(std::string_view text, int n);

// Argument lists of each tool, and the readers of their reports.
std::vector<std::string> netshAllowArgs(int64_t port, std::string_view label);
std::vector<std::string> netshDeleteArgs(std::string_view label);
std::vector<std::string> netshStatusArgs();

std::vector<std::string> ufwAllowArgs(int64_t port, std::string_view label);
std::vector<std::string> ufwDeleteArgs(int number);
// From `ufw status numbered`: the numbers of the rules whose comment is
// exactly the rule name, highest first (deleting renumbers what follows).
std::vector<int> ufwRuleNumbers(std::string_view numberedStatus, std::string_view ruleName);

// Runtime and permanent forms, in the order they run.
std::vector<std::vector<std::string>> firewalldPortArgs(int64_t port, bool add);
// "running; open ports: 80/tcp 443/tcp" ("(none)" when none are open).
std::string firewalldDetail(std::string_view state, std::string_view ports);

std::vector<std::vector<std::string>> nftEnsureChainArgs();
std::vector<std::string> nftListChainArgs();
std::vector<std::string> nftAddRuleArgs(int64_t port, std::string_view label);
std::vector<std::string> nftDeleteRuleArgs(int64_t handle);
std::vector<std::string> nftDeleteTableArgs();
// A rule of our chain as `nft -a list chain` prints it.
struct NftRule {
  int64_t handle = 0;
  int64_t port = 0;     // 0 when the rule has no "tcp dport N"
  std::string comment;  // without its quotes
};
std::vector<NftRule> nftRules(std::string_view listing);
// "table inet qova: <rule>; <rule>" or "table inet qova: no rules".
std::string nftDetail(const std::vector<NftRule>& rules);
std::vector<std::string> nftListRulesetArgs();
// A base chain on the input hook of another table that drops new TCP
// connections to some of the ports: by its drop policy when no rule of it
// accepts them first, or by a final rule that drops or rejects everything.
struct NftBlocker {
  std::string family;
  std::string table;
  std::string chain;
  std::string reason;  // "policy drop", "final drop" (drops everything) or "drop rule" (drops the port)
  std::vector<int64_t> ports;
};
// From `nft -j list ruleset`. Only a rule that accepts the port for every
// source (nothing but TCP destination-port matches) counts as letting it
// through; conditional drops and jumps decide nothing.
std::vector<NftBlocker> nftBlockers(std::string_view rulesetJson, const std::vector<int64_t>& ports);
// "table inet filter chain input drops tcp/80, tcp/443 (policy drop)"
std::string blockerText(const NftBlocker& b);

}  // namespace qova::firewall
