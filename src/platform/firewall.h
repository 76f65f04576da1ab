// Which host firewall tool this machine uses for the public web ports. The
// platform decides, because the tools differ per system: netsh on Windows;
// on Linux the first tool that is in charge of the host's firewall. The
// rules themselves are package firewall's.
#pragma once

#include <string>
#include <string_view>

namespace qova::platform {

// The names reported for each tool ("backend" of the firewall status).
inline constexpr std::string_view kFirewallNone = "none";
inline constexpr std::string_view kFirewallNetsh = "netsh";
inline constexpr std::string_view kFirewallUfw = "ufw";
inline constexpr std::string_view kFirewallFirewalld = "firewalld";
inline constexpr std::string_view kFirewallNftables = "nftables";

// The programs behind them, looked up on the search path.
inline constexpr std::string_view kNetshProgram = "netsh";
inline constexpr std::string_view kUfwProgram = "ufw";
inline constexpr std::string_view kFirewallCmdProgram = "firewall-cmd";
inline constexpr std::string_view kNftProgram = "nft";

// Asked afresh at every call; never fails.
// Windows: "netsh" when netsh is on the search path.
// POSIX, in this order: "ufw" when `ufw status` reports "Status: active";
// "firewalld" when `firewall-cmd --state` answers "running"; "nftables"
// when nft is on the search path (rules then live in a table of our own).
// Otherwise "none".
std::string firewallBackend();

}  // namespace qova::platform
