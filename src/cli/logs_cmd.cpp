// The logs and audit commands: search the indexed web-server log lines,
// show one request's timeline across the stack, and the audit log.
#include <iostream>

#include <fmt/format.h>

#include "cli/apiclient.h"

namespace qova::cli {
namespace {

// Registers the log search, the request timeline and the audit listing, all of which ask the
// daemon through a fresh API client when their action runs. Each action first returns a failed
// call as its error, then treats a missing or empty list as success with a short note. Search and
// timeline share one line printer, while the audit log prints its own table. Text taken from
// entries goes through the escaping routine before it reaches the terminal.
constexpr std::string_view kNoLogEntries = "(no matching log entries)";
constexpr std::string_view kNoTraceEntries = "(no entries for that request id)";
constexpr std::string_view kNoAuditEntries = "(no audit entries yet)";
constexpr int64_t kDefaultLimit = 50;
constexpr size_t kShownRequestID = 12;
// The stored UTC time without its zone letter.
constexpr size_t kAuditTimeWidth = 19;

// Log lines hold whatever an internet client sent. Control characters
// (escape sequences above all) are shown as \xhh, and the C1 controls as
// \u00hh, so a logged request can never drive the operator's terminal.
std::string printable(std::string_view s) {
  // For example, the escape byte followed by "[2J" comes out as "\x1b[2J". A newline becomes
  // "\x0a", so one entry cannot spread over several lines.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // At the last byte there is no successor, and 0 stands in because it lies outside the C1 range
    // tested below.
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F in UTF-8
      out += fmt::format("\\u{:04x}", next);
      // The second byte is already part of the escape, so the loop must not visit it again.
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void printLogEntries(const std::vector<client::LogEntry>& entries) {
  if (entries.empty()) {
    std::cout << kNoLogEntries << '\n';
    return;
  }
  for (const auto& e : entries) {
    // A status of 0 counts as none and leaves no gap. The leading space belongs to the value, so
    // the format string needs none.
    const std::string status = e.Status != 0 ? fmt::format(" {}", e.Status) : "";
    const std::string req = e.RequestID.empty() ? "" : " req=" + e.RequestID.substr(0, kShownRequestID);
    std::string text = e.URI;
    // URI "/a" with message "denied" gives "/a  denied". With only one of the two present, it
    // stands without the separator.
    if (!e.Message.empty()) text = e.URI.empty() ? e.Message : e.URI + "  " + e.Message;
    // Fields are escaped before they are padded, so the widths count what is really shown. The
    // widths are minimums: a longer value pushes the rest of the line right and is not cut.
    std::cout << fmt::format("{:<20} {:<7} {:<6}{}{}  {}\n", printable(e.TS), printable(e.Component),
                             printable(e.Stream), status, printable(req), printable(text));
  }
}

struct SearchFlags {
  std::string q, component, level;
  int64_t limit = kDefaultLimit;
};

void addLogsSearch(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  auto f = std::make_shared<SearchFlags>();
  CLI::App* cmd = cmds.add(group, "search", "Search collected component logs", {},
                           [&g, f](const std::vector<std::string>&) -> Status {
                             auto entries = newClient(g).LogSearch(f->q, f->component, f->level, "", f->limit);
                             if (!entries) return fail(entries.error());
                             // A reply without a list is treated as an empty one, so both cases
                             // print the same note.
                             printLogEntries(entries->value_or(std::vector<client::LogEntry>{}));
                             return {};
                           });
  cmd->add_option("--q", f->q, "substring match on URI/message");
  cmd->add_option("--component", f->component, "filter by component (nginx|apache|php)");
  cmd->add_option("--level", f->level, "filter by level (error|warn|notice|info)");
  cmd->add_option("--limit", f->limit, "max entries")->capture_default_str();
}

}  // namespace

void addLogsCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  CLI::App* group = cmds.add(&cmds.root(), "logs", "Search collected logs and trace a request across the stack");
  addLogsSearch(cmds, group);
  cmds.add(
      group, "trace <request-id>", "Show the full nginx -> Apache -> PHP timeline for one request id", {},
      [&g](const std::vector<std::string>& args) -> Status {
        // The exact(1) rule is checked during parsing, before the action runs, so args[0] exists.
        auto entries = newClient(g).LogTimeline(args[0]);
        if (!entries) return fail(entries.error());
        // Tested here, although printLogEntries handles an empty list too, so that the note speaks
        // of the request id.
        if (!entries->has_value() || (*entries)->empty()) {
          std::cout << kNoTraceEntries << '\n';
          return {};
        }
        printLogEntries(**entries);
        return {};
      },
      ArgRule::exact(1));
}

void addAuditCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  // Held on the heap because both the option and the later action use it after this function
  // returns.
  auto limit = std::make_shared<int64_t>(kDefaultLimit);
  CLI::App* cmd = cmds.add(&cmds.root(), "audit", "Show the audit log (config/security/component changes)", {},
                           [&g, limit](const std::vector<std::string>&) -> Status {
                             auto entries = newClient(g).AuditLog(*limit);
                             if (!entries) return fail(entries.error());
                             if (!entries->has_value() || (*entries)->empty()) {
                               std::cout << kNoAuditEntries << '\n';
                               return {};
                             }
                             constexpr auto kRow = "{:<20} {:<8} {:<22} {}\n";
                             std::cout << fmt::format(kRow, "TIME", "ACTOR", "ACTION", "DETAIL");
                             for (const auto& e : **entries) {
                               // Taking the prefix from position 0 also works for a shorter time,
                               // which is then shown whole.
                               std::cout << fmt::format(kRow, printable(e.TS.substr(0, kAuditTimeWidth)),
                                                        printable(e.Actor), printable(e.Action), printable(e.Detail));
                             }
                             return {};
                           });
  // Records the current value, 50, as the default shown in the help, so it must follow the
  // initialisation.
  cmd->add_option("--limit", *limit, "max entries")->capture_default_str();
}

}  // namespace qova::cli
