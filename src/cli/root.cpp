// The root command, the parser layer under every command, and the two
// routines every command uses to find the installation and to log.
#include <clocale>
#include <cstdlib>
#include <iostream>

#include "base/text.h"
#include "cli/apiclient.h"
#include "cli/fleet.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/daemon.h"
#include "mailcatch/mailcatch.h"

namespace qova::cli {
namespace {

constexpr std::string_view kRootShort = "QOVA Dezuv — all-in-one Nginx + Apache + PHP + PostgreSQL manager";
constexpr std::string_view kRootLong =
    "QOVA Dezuv is a cross-platform, single-binary web server manager.\n"
    "It bundles and orchestrates the QOVA runtime stack (Nginx in front of\n"
    "Apache, PHP, and PostgreSQL) from one source of truth, so you never hand-\n"
    "edit two web-server configs again.";

bool isFlagWord(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// The help of one command: its short help, its own long help (a group's
// long help stays on the group), the usage line with the arguments it
// takes, its flags, the flags it takes from its groups and the root, and
// its subcommands.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(const Commands& cmds) : cmds_(cmds) {}

  std::string make_usage(const CLI::App* app, std::string /*name*/) const override {
    std::string line = "Usage: " + cmds_.usageOf(app);
    if (!cmds_.runnable(app) && !app->get_subcommands({}).empty()) line += " <command>";
    return line + "\n";
  }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::string out;
    if (!app->get_description().empty()) out += app->get_description() + "\n";
    if (!app->get_footer().empty()) out += "\n" + app->get_footer() + "\n";
    out += "\n" + make_usage(app, std::move(name));
    out += make_groups(app, mode);
    for (const CLI::App* a = app->get_parent(); a != nullptr; a = a->get_parent()) {
      std::vector<const CLI::Option*> opts;
      for (const CLI::Option* opt : a->get_options()) {
        if (opt != a->get_help_ptr() && opt != a->get_help_all_ptr()) opts.push_back(opt);
      }
      if (opts.empty()) continue;
      std::string title = a->get_parent() == nullptr ? "Global options" : "Options of " + cmds_.pathOf(a);
      out += make_group(title, false, opts);
    }
    out += make_subcommands(app, mode);
    return out;
  }

 private:
  const Commands& cmds_;
};

}  // namespace

Status checkArgs(const ArgRule& rule, const std::vector<std::string>& args, const std::string& commandPath) {
  size_t n = args.size();
  using K = ArgRule::Kind;
  switch (rule.kind) {
    case K::Any:
      return {};
    case K::None:
      if (n > 0) return fail(ErrorKind::Invalid, "unknown command {} for {}", quote(args[0]), quote(commandPath));
      return {};
    case K::Exact:
      if (n != rule.min) return fail(ErrorKind::Invalid, "accepts {} arg(s), received {}", rule.min, n);
      return {};
    case K::AtMost:
      if (n > rule.max) return fail(ErrorKind::Invalid, "accepts at most {} arg(s), received {}", rule.max, n);
      return {};
    case K::AtLeast:
      if (n < rule.min) return fail(ErrorKind::Invalid, "requires at least {} arg(s), only received {}", rule.min, n);
      return {};
    case K::Range:
      if (n < rule.min || n > rule.max) {
        return fail(ErrorKind::Invalid, "accepts between {} and {} arg(s), received {}", rule.min, rule.max, n);
      }
      return {};
  }
  return {};
}

Commands::Commands() : root_(std::make_unique<CLI::App>(std::string(kRootShort), "qova")) {
  // Options of the root are valid on every command: a subcommand hands what
  // it does not know to its parent.
  root_->fallthrough();
  // A repeated option takes its last value instead of failing.
  root_->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  root_->require_subcommand(0, 1);
  // Words no command takes are judged by run(): unknown flags and command
  // names fail there with the program's own messages.
  root_->allow_extras();
  root_->add_option("--home", globals_.home,
                    "override the QOVA home directory (also via QOVA_HOME); default is the OS system path");
  root_->add_flag("-v,--verbose", globals_.verbose, "enable debug logging");
  root_->footer(std::string(kRootLong));
  root_->formatter(std::make_shared<HelpFormatter>(*this));
}

CLI::App* Commands::add(CLI::App* parent, const std::string& use, const std::string& shortHelp,
                        const std::string& longHelp, Action action, ArgRule rule) {
  CLI::App* app = parent->add_subcommand(use.substr(0, use.find(' ')), shortHelp);
  // Set even when empty: the parser would otherwise copy the group's long
  // help onto every subcommand.
  app->footer(longHelp);
  app->require_subcommand(0, 1);
  entries_[app] = Entry{std::move(action), {}, rule, {}, use};
  return app;
}

std::string Commands::useLine(const CLI::App* cmd) const {
  auto it = entries_.find(cmd);
  return it == entries_.end() ? cmd->get_name() : it->second.use;
}

std::string Commands::usageOf(const CLI::App* cmd) const {
  const CLI::App* parent = cmd->get_parent();
  return parent == nullptr ? useLine(cmd) : pathOf(parent) + " " + useLine(cmd);
}

void Commands::flagCheck(const CLI::App* cmd, FlagCheck check) { entries_[cmd].check = std::move(check); }

Status Commands::checkFlags(const Parsed& parsed) const {
  auto it = entries_.find(parsed.cmd);
  if (it == entries_.end() || !it->second.check) return {};
  return it->second.check(parsed.words);
}

void Commands::declareExit(const CLI::App* cmd, int code, std::string meaning) {
  entries_[cmd].exits.push_back({code, std::move(meaning)});
}

bool Commands::runnable(const CLI::App* cmd) const {
  auto it = entries_.find(cmd);
  return it != entries_.end() && it->second.action;
}

ArgRule Commands::rule(const CLI::App* cmd) const {
  auto it = entries_.find(cmd);
  return it == entries_.end() ? ArgRule::any() : it->second.rule;
}

std::vector<Commands::ExitCode> Commands::exitCodes(const CLI::App* cmd) const {
  auto it = entries_.find(cmd);
  return it == entries_.end() ? std::vector<ExitCode>{} : it->second.exits;
}

std::string Commands::pathOf(const CLI::App* app) const {
  std::string path;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    path = path.empty() ? a->get_name() : a->get_name() + " " + path;
  }
  return path;
}

std::vector<std::string> Commands::preprocess(std::vector<std::string> args) const {
  // Long names of every option that takes a value, anywhere in the tree.
  std::vector<std::string> valued;
  std::function<void(const CLI::App*)> collect = [&](const CLI::App* app) {
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->get_type_size() == 0) continue;
      for (const auto& lname : opt->get_lnames()) valued.push_back("--" + lname);
    }
    for (const CLI::App* sub : app->get_subcommands({})) collect(sub);
  };
  collect(root_.get());
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.size() > 3 && a.starts_with("--") && a.back() == '=') {
      std::string name = a.substr(0, a.size() - 1);
      if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
        out.push_back(std::move(name));
        out.emplace_back();
        continue;
      }
    }
    out.push_back(a);
  }
  return out;
}

std::string Commands::commandWord(const std::vector<std::string>& args) const {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") return "";
    if (!isFlagWord(w)) return w;
    if (w.find('=') != std::string::npos) continue;
    // A root option that takes a value takes the next word with it.
    for (const CLI::Option* opt : root_->get_options()) {
      if (opt->get_expected_min() > 0 && opt->check_name(w)) {
        ++i;
        break;
      }
    }
  }
  return "";
}

Result<Commands::Parsed> Commands::parse(std::vector<std::string> args) {
  args = preprocess(std::move(args));
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  root_->clear();
  root_->parse(reversed);

  // The deepest command that was given.
  Parsed p{root_.get(), {}};
  for (;;) {
    auto subs = p.cmd->get_subcommands();
    if (subs.empty()) break;
    p.cmd = subs.front();
  }
  // What no command took: unknown flags fail; positional words belong to
  // the command that was given.
  for (const auto& w : root_->remaining()) {
    if (isFlagWord(w)) return fail(ErrorKind::Invalid, "unknown flag: {}", w);
    p.words.push_back(w);
  }
  auto it = entries_.find(p.cmd);
  if (it == entries_.end() || !it->second.action) {
    // The root or a group: a word here names no command.
    if (!p.words.empty()) {
      if (auto st = checkArgs(ArgRule::none(), p.words, pathOf(p.cmd)); !st) return fail(st.error());
    }
    return p;
  }
  if (auto st = checkArgs(it->second.rule, p.words, pathOf(p.cmd)); !st) return fail(st.error());
  return p;
}

int Commands::run(std::vector<std::string> args) {
  Result<Parsed> parsed = fail("no command");
  try {
    parsed = parse(std::move(args));
  } catch (const CLI::CallForHelp& e) {
    return root_->exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return root_->exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  if (!parsed) {
    std::cerr << "error: " << parsed.error().message() << "\n";
    return 1;
  }
  auto it = entries_.find(parsed->cmd);
  if (it == entries_.end() || !it->second.action) {
    std::cout << parsed->cmd->help();
    return 0;
  }
  Status st = checkFlags(*parsed);
  if (st) st = it->second.action(parsed->words);
  if (!st) {
    std::cerr << "error: " << st.error().message() << "\n";
    return 1;
  }
  return exitStatus_;
}

platform::Paths resolvePaths(const Globals& g) {
  std::string home = g.home;
  if (home.empty()) {
    const char* env = std::getenv("QOVA_HOME");
    if (env != nullptr) home = env;
  }
  return platform::Resolve(home);
}

Logger newLogger(const Globals& g) { return Logger(g.verbose ? LogLevel::Debug : LogLevel::Info); }

namespace {

struct TopCommand {
  std::string_view name;
  void (*add)(Commands&);
};

// All 33 top-level commands in their fixed order (the help lists them so);
// a command joins at its own line once its action exists.
constexpr TopCommand kTopCommands[] = {
    {"version", addVersionCmd},
    {"licenses", addLicensesCmd},
    {kServeCommand, addServeCmd},
    {"service", addServiceCmd},
    {"up", addUpCmd},
    {"down", addDownCmd},
    {"reload", addReloadCmd},
    {"status", addStatusCmd},
    {"site", addSiteCmd},
    {"components", addComponentsCmd},
    {"tools", addToolsCmd},
    {"profile", addProfileCmd},
    {"db", addDBCmd},
    {"redis", addRedisCmd},
    {"mail", addMailCmd},
    {"hosts", addHostsCmd},
    {"tls", addTLSCmd},
    {"auth", addAuthCmd},
    {"backup", addBackupCmd},
    {"firewall", addFirewallCmd},
    {"logs", addLogsCmd},
    {"tune", addTuneCmd},
    {"security", addSecurityCmd},
    {"telemetry", addTelemetryCmd},
    {"nodes", addNodesCmd},
    {"fleet", addFleetCmd},
    {"worker", addWorkerCmd},
    {"cron", addCronCmd},
    {"audit", addAuditCmd},
    {kHandbookCommand, addHandbookCmd},
    {"context", addContextCmd},
    {"release", addReleaseCmd},
    {"self-update", addSelfUpdateCmd},
};

}  // namespace

void addCommands(Commands& cmds) {
  for (const TopCommand& c : kTopCommands) c.add(cmds);
}

bool addNamedCommand(Commands& cmds, std::string_view word) {
  // The handbook reads the whole tree.
  if (word == kHandbookCommand) return false;
  for (const TopCommand& c : kTopCommands) {
    if (c.name != word) continue;
    c.add(cmds);
    return true;
  }
  return false;
}

int Execute(const std::vector<std::string>& args) {
  // The supervised mail catcher and PHP's sendmail path run the program
  // under this word; it is no command of the user's, so help never lists it.
  if (!args.empty() && args.front() == mailcatch::kCommand) {
    return mailcatch::runCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  Commands cmds;
  // A command named on the line is built alone: it parses and helps
  // exactly as within the whole tree, and neither a script's many short
  // runs nor the daemon, which lives as long as the server runs, pays for
  // the parsers of the other commands. Anything else (no command, an
  // unknown word, the handbook) gets the whole tree and its messages.
  if (!addNamedCommand(cmds, cmds.commandWord(args))) addCommands(cmds);
  return cmds.run(args);
}

int Execute(int argc, char** argv) {
  // Archive and text handling need UTF-8 aware character functions.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Execute(args);
}

}  // namespace qova::cli
