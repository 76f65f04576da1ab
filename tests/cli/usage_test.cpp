// Every command's help: the use line with the arguments it takes, its own
// short and long help, and the flags it takes from its groups.
#include <map>

#include <gtest/gtest.h>

#include "base/text.h"
#include "capture.h"
#include "cli/cli.h"
#include "cli/command.h"

namespace qova::cli {
namespace {

using testing::execute;

// The use line of every command, by its path.
const std::map<std::string, std::string> kUseLines = {
    {"qova version", "version"},
    {"qova licenses", "licenses"},
    {"qova serve", "serve"},
    {"qova service", "service"},
    {"qova service install", "install"},
    {"qova service uninstall", "uninstall"},
    {"qova service start", "start"},
    {"qova service stop", "stop"},
    {"qova service restart", "restart"},
    {"qova service status", "status"},
    {"qova up", "up"},
    {"qova down", "down"},
    {"qova reload", "reload"},
    {"qova status", "status"},
    {"qova site", "site"},
    {"qova site add", "add <name>"},
    {"qova site list", "list"},
    {"qova site rm", "rm <name>"},
    {"qova components", "components"},
    {"qova components install", "install"},
    {"qova components list", "list"},
    {"qova components available", "available"},
    {"qova components use", "use <component> <version|channel>"},
    {"qova components check", "check"},
    {"qova components update", "update <component>"},
    {"qova components rollback", "rollback <component>"},
    {"qova tools", "tools"},
    {"qova tools list", "list"},
    {"qova tools enable", "enable <name>"},
    {"qova tools disable", "disable <name>"},
    {"qova profile", "profile [dev|prod]"},
    {"qova db", "db"},
    {"qova db enable", "enable"},
    {"qova db disable", "disable"},
    {"qova db engines", "engines"},
    {"qova db info", "info"},
    {"qova db list", "list"},
    {"qova db create", "create <name>"},
    {"qova db drop", "drop <name>"},
    {"qova db users", "users"},
    {"qova db user-add", "user-add <name>"},
    {"qova db backup", "backup <name>"},
    {"qova db import", "import <name> <dump.sql>"},
    {"qova redis", "redis"},
    {"qova redis enable", "enable"},
    {"qova redis disable", "disable"},
    {"qova redis info", "info"},
    {"qova mail", "mail"},
    {"qova mail enable", "enable"},
    {"qova mail disable", "disable"},
    {"qova mail info", "info"},
    {"qova hosts", "hosts"},
    {"qova hosts add", "add <domain>..."},
    {"qova hosts remove", "remove <domain>..."},
    {"qova hosts list", "list"},
    {"qova tls", "tls"},
    {"qova tls renew", "renew"},
    {"qova tls issue", "issue --domain <name> --email <addr> [--dns-manual | --webroot <dir>] [--staging]"},
    {"qova auth", "auth"},
    {"qova auth status", "status"},
    {"qova auth setup", "setup"},
    {"qova auth reset", "reset"},
    {"qova backup", "backup"},
    {"qova backup now", "now"},
    {"qova backup list", "list"},
    {"qova backup schedule", "schedule <off|hourly|daily>"},
    {"qova backup restore", "restore <archive>"},
    {"qova firewall", "firewall"},
    {"qova firewall status", "status"},
    {"qova firewall apply", "apply"},
    {"qova firewall close", "close"},
    {"qova logs", "logs"},
    {"qova logs search", "search"},
    {"qova logs trace", "trace <request-id>"},
    {"qova tune", "tune"},
    {"qova security", "security"},
    {"qova security waf", "waf <off|detect|block|modsecurity>"},
    {"qova security audit", "audit"},
    {"qova security harden", "harden"},
    {"qova telemetry", "telemetry"},
    {"qova telemetry status", "status"},
    {"qova telemetry preview", "preview"},
    {"qova telemetry enable", "enable"},
    {"qova telemetry disable", "disable"},
    {"qova telemetry reset-id", "reset-id"},
    {"qova nodes", "nodes"},
    {"qova nodes add", "add <name> <url>"},
    {"qova nodes remove", "remove <name>"},
    {"qova nodes status", "status"},
    {"qova nodes up", "up <node>"},
    {"qova nodes down", "down <node>"},
    {"qova nodes reload", "reload <node>"},
    {"qova fleet", "fleet"},
    {"qova fleet up", "up"},
    {"qova fleet down", "down"},
    {"qova fleet reload", "reload"},
    {"qova fleet waf", "waf <off|detect|block|modsecurity>"},
    {"qova fleet profile", "profile <dev|prod>"},
    {"qova fleet update", "update <component>"},
    {"qova fleet rollback", "rollback <component>"},
    {"qova fleet peers", "peers"},
    {"qova fleet peers add", "add <name> <url>"},
    {"qova fleet peers list", "list"},
    {"qova fleet peers remove", "remove <name>"},
    {"qova fleet sync", "sync"},
    {"qova fleet leader", "leader"},
    {"qova fleet config", "config"},
    {"qova fleet config set", "set"},
    {"qova fleet config show", "show"},
    {"qova fleet config apply", "apply"},
    {"qova worker", "worker"},
    {"qova worker add", "add <name>"},
    {"qova worker list", "list"},
    {"qova worker remove", "remove <name>"},
    {"qova cron", "cron"},
    {"qova cron add", "add <name>"},
    {"qova cron list", "list"},
    {"qova cron remove", "remove <name>"},
    {"qova audit", "audit"},
    {"qova handbook", "handbook"},
    {"qova context", "context"},
    {"qova release", "release"},
    {"qova release keygen", "keygen"},
    {"qova release sign", "sign <file>"},
    {"qova release build",
     "build --version <v> --key-file <priv> [--out dist] [--base-url \u2026] [--targets os/arch,\u2026]"},
    {"qova self-update", "self-update"},
};

// Splits a path into the arguments that reach the command, dropping the program name. For "qova
// site add" the first space is at 4 and the next at 9, giving "site"; no space follows, so the
// rest, "add", is the last word and `at` becomes npos, which ends the loop. A path without a space
// gives an empty list.
std::vector<std::string> wordsOf(const std::string& path) {
  std::vector<std::string> words;
  for (size_t at = path.find(' '); at != std::string::npos;) {
    size_t next = path.find(' ', at + 1);
    words.push_back(path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  return words;
}

// Walks the whole tree: every command has the use line of the table, its
// help shows it after its parent's path, and the table names no command
// the tree lacks.
TEST(Usage, EveryCommandShowsItsUseLine) {
  Commands cmds;
  addCommands(cmds);
  // Holds pointers into the tree owned by `cmds`, which must therefore outlive the walk. The root
  // is only a starting point and never enters `seen`, so the table has no entry for plain "qova".
  std::vector<const CLI::App*> todo = {&cmds.root()};
  std::map<std::string, std::string> seen;
  while (!todo.empty()) {
    const CLI::App* app = todo.back();
    todo.pop_back();
    // The empty filter matters: it selects every subcommand, while the call without an argument
    // returns only those found by a parse, and nothing has been parsed here.
    for (const CLI::App* sub : app->get_subcommands({})) {
      todo.push_back(sub);
      const std::string path = cmds.pathOf(sub);
      seen[path] = cmds.useLine(sub);
    }
  }
  for (const auto& [path, use] : seen) {
    SCOPED_TRACE(path);
    auto want = kUseLines.find(path);
    // Stops the test at a command the table lacks, since `want` is dereferenced below.
    ASSERT_NE(want, kUseLines.end()) << "not in the table";
    EXPECT_EQ(use, want->second);
    auto args = wordsOf(path);
    args.emplace_back("--help");
    auto o = execute(args);
    EXPECT_EQ(o.code, 0);
    // The use line already starts with the command's own name, so only the parent goes before it.
    // For "qova site add" the parent is "qova site", and with "add <name>" the line is "Usage:
    // qova site add <name>". Every path here lies below the root and so has a space to cut at.
    const std::string parent = path.substr(0, path.rfind(' '));
    // A group adds the word for its subcommand.
    const std::string usage = "Usage: " + parent + " " + want->second;
    // The line break is part of both searches, so extra words after the expected use line make the
    // match fail, apart from the " <command>" of a group.
    EXPECT_TRUE(o.out.find(usage + "\n") != std::string::npos ||
                o.out.find(usage + " <command>\n") != std::string::npos)
        << o.out;
  }
  // The loop above only visits commands found in the tree, so it cannot notice a leftover table
  // entry. An expectation lets one run report all of them.
  for (const auto& [path, use] : kUseLines) EXPECT_TRUE(seen.contains(path)) << path << " is missing";
}

// A subcommand lists the flags it takes from its groups, shows its own
// short help, and never repeats its group's long help.
TEST(Usage, HelpShowsOwnTextsAndInheritedFlags) {
  auto db = execute({"db", "enable", "--help"});
  EXPECT_NE(db.out.find("--engine"), std::string::npos) << db.out;
  // `--home` is an option of the root, so this shows that inheritance reaches a command two levels
  // down.
  EXPECT_NE(db.out.find("--home"), std::string::npos) << db.out;
  // The command's own short help must be the very first text, not merely appear somewhere.
  EXPECT_TRUE(db.out.starts_with("Enable a managed database engine")) << db.out;

  const std::string fleetLong = "Apply an action to this node and every registered node";
  auto group = execute({"fleet", "--help"});
  // Finding the text in the group's help also keeps the loop below meaningful: if the wording
  // changed, this line would fail instead of the absence checks passing for the wrong reason.
  EXPECT_NE(group.out.find(fleetLong), std::string::npos) << group.out;
  EXPECT_NE(group.out.find("Usage: qova fleet <command>\n"), std::string::npos) << group.out;
  for (const auto& sub : {"leader", "up", "sync"}) {
    auto o = execute({"fleet", sub, "--help"});
    EXPECT_EQ(o.out.find(fleetLong), std::string::npos) << o.out;
  }
  // A command below two groups, whose usage must carry the full chain of parents.
  auto peersAdd = execute({"fleet", "peers", "add", "--help"});
  EXPECT_NE(peersAdd.out.find("Usage: qova fleet peers add <name> <url>\n"), std::string::npos) << peersAdd.out;
  EXPECT_NE(peersAdd.out.find("--token-file"), std::string::npos) << peersAdd.out;

  auto profile = execute({"profile", "--help"});
  // Short help, a blank line, then the long help, in that order.
  EXPECT_NE(profile.out.find("Show or set the deployment profile\n\nWith no argument, prints the current profile."),
            std::string::npos)
      << profile.out;
  // The optional argument belongs to the use line, and the line break right after it shows that no
  // " <command>" is added.
  EXPECT_NE(profile.out.find("Usage: qova profile [dev|prod]\n"), std::string::npos) << profile.out;
}

// A command named on the line is built alone, without the rest of the
// tree; it must read and help exactly as it does within the whole tree.
TEST(Usage, EveryCommandAloneReadsAsWithinTheWholeTree) {
  // The reference side of the comparison: it builds the full tree anew for each call, so no run
  // can see what an earlier parse left behind.
  auto whole = [](const std::vector<std::string>& args) {
    Commands cmds;
    addCommands(cmds);
    return testing::captured([&] { return cmds.run(args); });
  };
  Commands all;
  addCommands(all);
  // Only the top level is walked, because `addNamedCommand` works by top-level name and a group
  // brings its subcommands with it.
  for (const CLI::App* top : all.root().get_subcommands({})) {
    const std::string name = top->get_name();
    {
      Commands alone;
      // The expected result is true for every top-level name except `kHandbookCommand`, which is
      // refused. The handbook still goes through the output comparison below.
      EXPECT_EQ(addNamedCommand(alone, name), name != kHandbookCommand) << name;
      if (name != kHandbookCommand) {
        auto subs = alone.root().get_subcommands({});
        // Exactly one command may have been added; the assertion also guards `front()` against an
        // empty list.
        ASSERT_EQ(subs.size(), 1u) << name;
        EXPECT_EQ(subs.front()->get_name(), name);
      }
    }
    // The command word stands first, behind an option with a separate value, behind a flag, and
    // behind an option joined to its value with "=". Both spellings of help and two unknown flags
    // are tried, so error messages are compared as well as help texts.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {name, "--help"},
             {"--home", "/nonexistent", name, "--help"},
             {"-v", name, "-h"},
             {name, "--bogus"},
             {"--home=/x", name, "--bogus=1"},
         }) {
      SCOPED_TRACE(join(args, " "));
      auto alone = execute(args);
      auto within = whole(args);
      EXPECT_EQ(alone.code, within.code);
      EXPECT_EQ(alone.out, within.out);
      EXPECT_EQ(alone.err, within.err);
    }
  }
  // An unknown name is reported by the return value, the same false that the handbook gives.
  Commands none;
  EXPECT_FALSE(addNamedCommand(none, "no-such-command"));
}

// The command word is found behind the root's options and their values.
TEST(Usage, CommandWordSkipsRootOptionsAndTheirValues) {
  // No commands are added on purpose: the word has to be found from the root's options alone,
  // before it is known which command to build.
  Commands cmds;
  // In the second case `--home` takes the next word as its value, so "serve" is skipped and
  // "status" is the command. In the third the value is joined by "=", so the next word is not
  // swallowed. Words after "--" do not count, and a `--home` with its value missing gives an empty
  // word, as does an empty line.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"serve"}, "serve"},
      {{"--home", "serve", "status"}, "status"},
      {{"--home=/x", "-v", "serve"}, "serve"},
      {{"-v", "--verbose", "site", "add", "x"}, "site"},
      {{"--", "serve"}, ""},
      {{"--home"}, ""},
      {{}, ""},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(join(args, " "));
    EXPECT_EQ(cmds.commandWord(args), want);
  }
}

}  // namespace
}  // namespace qova::cli
