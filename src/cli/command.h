// The thin layer over CLI11 that every command is built with: the global
// option values, a command's action and argument rule, and the messages of
// argument counts, unknown commands and unknown flags.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "base/log.h"
#include "platform/paths.h"

namespace qova::cli {

// Global option values, held for the life of one Execute.
struct Globals {
  std::string home;      // --home; empty when not given
  bool verbose = false;  // --verbose / -v
};

// How many positional arguments a command takes. A command without a rule
// ignores extra words.
struct ArgRule {
  enum class Kind { Any, None, Exact, AtMost, AtLeast, Range } kind = Kind::Any;
  size_t min = 0;
  size_t max = 0;

  static ArgRule any() { return {}; }
  static ArgRule none() { return {Kind::None}; }
  static ArgRule exact(size_t n) { return {Kind::Exact, n, n}; }
  static ArgRule atMost(size_t n) { return {Kind::AtMost, 0, n}; }
  static ArgRule atLeast(size_t n) { return {Kind::AtLeast, n, 0}; }
  static ArgRule range(size_t lo, size_t hi) { return {Kind::Range, lo, hi}; }
};

// Checks the words against the rule with the messages "accepts at most %d
// arg(s), received %d", "accepts %d arg(s), received %d", "requires at least
// %d arg(s), only received %d", "accepts between %d and %d arg(s), received
// %d", and for a rule of none `unknown command "x" for "<path>"`.
Status checkArgs(const ArgRule& rule, const std::vector<std::string>& args, const std::string& commandPath);

// A command's action gets its positional words.
using Action = std::function<Status(const std::vector<std::string>& args)>;
// A command's own checks of its flags and positional words: what it refuses
// from the command line alone, before it asks the daemon or the network
// anything (a required flag left out, two that exclude each other).
using FlagCheck = std::function<Status(const std::vector<std::string>& args)>;

// The command tree: each parser node with its action and rule.
class Commands {
 public:
  Commands();
  // The help formatter holds on to this object: it stays where it was made.
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;
  CLI::App& root() { return *root_; }
  Globals& globals() { return globals_; }

  // Adds a subcommand under `parent` with its use line (the name, then the
  // arguments it takes as the help shows them: "add <name> <url>"), a short
  // help and an optional long help. A command without an action is a group:
  // run alone it prints its help.
  CLI::App* add(CLI::App* parent, const std::string& use, const std::string& shortHelp,
                const std::string& longHelp = {}, Action action = {}, ArgRule rule = ArgRule::any());

  // Gives a runnable command its flag check: run calls it right before the
  // action, and the action runs only when it passes.
  void flagCheck(const CLI::App* cmd, FlagCheck check);

  // Parses and runs: returns the exit status after printing help or the
  // error line.
  int run(std::vector<std::string> args);

  // Parses without running: the command that the words name and its
  // positional words, after the same checks as run (unknown flags, argument
  // count). The parser's own failures and requests for help are thrown as
  // CLI11's exceptions.
  struct Parsed {
    CLI::App* cmd = nullptr;
    std::vector<std::string> words;
  };
  Result<Parsed> parse(std::vector<std::string> args);
  // The flag check of the parsed command on the values parse left in its
  // options, as run does it; success for a command without one.
  Status checkFlags(const Parsed& parsed) const;

  // The first word of args that is neither a root option nor its value:
  // the top-level command the words name, if they name one ("" if none).
  std::string commandWord(const std::vector<std::string>& args) const;

  // Called by an action that succeeded but ends the program with a status
  // of its own (a gate for scripts): run returns it and prints nothing more.
  void exitStatus(int code) { exitStatus_ = code; }

  // An exit status, besides 0 and 1, that `cmd` may end with and what it
  // means; the handbook lists them, so a command that calls exitStatus
  // declares its status here.
  struct ExitCode {
    int code = 0;
    std::string meaning;
  };
  void declareExit(const CLI::App* cmd, int code, std::string meaning);

  // What the command table knows of a command (for the handbook): whether
  // it has an action (else it is a group), its argument rule, and its
  // declared exit statuses.
  bool runnable(const CLI::App* cmd) const;
  ArgRule rule(const CLI::App* cmd) const;
  std::vector<ExitCode> exitCodes(const CLI::App* cmd) const;
  // "qova site add" for the node `add` under `site`.
  std::string pathOf(const CLI::App* app) const;
  // The command's use line as given to add ("add <name> <url>"); the name
  // alone for the root.
  std::string useLine(const CLI::App* cmd) const;
  // "qova site add <name>": the parent path and the use line.
  std::string usageOf(const CLI::App* cmd) const;

 private:
  struct Entry {
    Action action;
    FlagCheck check;
    ArgRule rule;
    std::vector<ExitCode> exits;
    std::string use;
  };
  // "--name=" becomes "--name" and "" for options that take a value, so
  // the empty text is the value (CLI11 would take the next word instead).
  std::vector<std::string> preprocess(std::vector<std::string> args) const;

  std::unique_ptr<CLI::App> root_;
  Globals globals_;
  std::map<const CLI::App*, Entry> entries_;
  int exitStatus_ = 0;
};

// The installation's directories: the --home value when not empty, else
// QOVA_HOME, else the system layout. No file access.
platform::Paths resolvePaths(const Globals& g);
// The structured text logger on standard error: debug with --verbose.
Logger newLogger(const Globals& g);

// The command that prints the handbook of the whole command tree.
inline constexpr std::string_view kHandbookCommand = "handbook";

// Attaches every top-level command this build has, in the root's fixed
// order (the help lists them so).
void addCommands(Commands& cmds);
// Attaches only the top-level command named `word`; false (nothing added)
// when no command has that name or the command reads the whole tree.
bool addNamedCommand(Commands& cmds, std::string_view word);

// Builders of the top-level commands, in the root's order.
void addVersionCmd(Commands& cmds);
void addLicensesCmd(Commands& cmds);
void addReleaseCmd(Commands& cmds);
void addSelfUpdateCmd(Commands& cmds);
void addServeCmd(Commands& cmds);
void addServiceCmd(Commands& cmds);
void addHandbookCmd(Commands& cmds);
void addContextCmd(Commands& cmds);

}  // namespace qova::cli
