/*
 * Builds the handbook for this build and finds the commands that a text names. Rendering passes
 * the embedded text through its line marks, then appends a reference made by walking the command
 * tree. A mark and a command between backticks go through the same parser, which yields words and
 * flags; the words are then followed down the tree and the flags looked up on the command found
 * and its parents. Nothing is cached, so the tree must be complete before rendering, or marked
 * lines and reference sections go missing.
 */
#include "cli/handbook.h"

#include <fmt/format.h>

#include "base/text.h"

namespace qova::cli {
namespace {

constexpr std::string_view kProgram = "qova";
constexpr std::string_view kMarkOpen = "?[";

bool isCommandWord(std::string_view w) {
  if (w.empty() || w[0] < 'a' || w[0] > 'z') return false;
  for (char c : w) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The words and flags of "qova ..." (the text after the program's name).
CommandMention parseMention(std::string_view rest) {
  // Example: " fleet update <component> --channel=lts now" gives the words fleet and update and
  // the flag --channel. "<component>" ends the words for good, so "now" is dropped, while flags
  // are still collected to the end.
  CommandMention m;
  bool inWords = true;
  for (const std::string& tok : fields(rest)) {
    // A lone "-" is not a flag; it falls through and ends the words.
    if (tok.size() > 1 && tok[0] == '-') {
      m.flags.push_back(tok.substr(0, tok.find('=')));
      inWords = false;
    } else if (inWords && isCommandWord(tok)) {
      m.words.push_back(tok);
    } else {
      inWords = false;
    }
  }
  return m;
}

// "qova" alone or followed by a blank: the rest; else nothing.
std::optional<std::string_view> afterProgram(std::string_view span) {
  span = trimSpace(span);
  if (!span.starts_with(kProgram)) return std::nullopt;
  span.remove_prefix(kProgram.size());
  // Rejects longer names that merely begin with the program's name, such as "qovad".
  if (!span.empty() && span[0] != ' ') return std::nullopt;
  return span;
}

// Whether a mark's condition holds: every word names a command and every
// flag exists there.
bool conditionHolds(Commands& cmds, std::string_view condition) {
  CommandMention m = parseMention(condition);
  ResolvedCommand r = resolveCommand(cmds, m.words);
  // Every word must be used up by the tree, so a mark may hold command words only: a plain
  // argument after them makes the condition fail. An empty mark "?[]" uses 0 of 0 words, and its
  // line is kept.
  if (r.used != m.words.size()) return false;
  for (const auto& f : m.flags) {
    if (!hasFlag(r.cmd, f)) return false;
  }
  return true;
}

}  // namespace

std::string applyMarks(Commands& cmds, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t eol = text.find('\n');
    // The line keeps its newline, so kept lines are copied unchanged and a dropped one leaves no
    // blank line behind. A last line without a newline is handled too.
    std::string_view line = text.substr(0, eol == std::string_view::npos ? text.size() : eol + 1);
    text.remove_prefix(line.size());
    if (line.starts_with(kMarkOpen)) {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        out += line;  // not a mark after all
        continue;
      }
      if (!conditionHolds(cmds, line.substr(kMarkOpen.size(), close - kMarkOpen.size()))) continue;
      line.remove_prefix(close + 1);
      // Just one blank goes with the mark; further blanks are the line's own indentation and stay.
      if (line.starts_with(' ')) line.remove_prefix(1);
    }
    out += line;
  }
  return out;
}

namespace {

std::string ruleText(const ArgRule& r) {
  using K = ArgRule::Kind;
  switch (r.kind) {
    case K::Any:
      return "";
    case K::None:
      return "takes no argument";
    case K::Exact:
      return fmt::format("takes exactly {} argument(s)", r.min);
    case K::AtMost:
      return fmt::format("takes at most {} argument(s)", r.max);
    case K::AtLeast:
      return fmt::format("takes at least {} argument(s)", r.min);
    case K::Range:
      return fmt::format("takes {} to {} arguments", r.min, r.max);
  }
  return "";
}

// "`--domain TEXT` (repeatable): domain(s) ..." for one option.
std::string optionText(const CLI::Option* opt) {
  std::vector<std::string> names;
  for (const auto& s : opt->get_snames()) names.push_back("-" + s);
  for (const auto& l : opt->get_lnames()) names.push_back("--" + l);
  std::string text = "`" + join(names, ", ");
  if (std::string type = opt->get_type_name(); !type.empty()) text += " " + type;
  text += "`";
  std::vector<std::string> notes;
  // An option that accepts more than one value is listed as repeatable.
  if (opt->get_expected_max() > 1) notes.emplace_back("repeatable");
  if (opt->get_required()) notes.emplace_back("required");
  if (!opt->get_default_str().empty()) notes.push_back("default " + opt->get_default_str());
  if (!notes.empty()) text += " (" + join(notes, ", ") + ")";
  return text + ": " + opt->get_description();
}

std::vector<const CLI::Option*> ownOptions(const CLI::App* app) {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* opt : app->get_options()) {
    if (opt != app->get_help_ptr() && opt != app->get_help_all_ptr()) out.push_back(opt);
  }
  return out;
}

void describeCommand(Commands& cmds, const CLI::App* app, std::string& out) {
  std::string heading = "### `" + cmds.pathOf(app) + "`";
  if (!app->get_aliases().empty()) heading += " (alias " + join(app->get_aliases(), ", ") + ")";
  out += heading + "\n\n" + app->get_description() + "\n";
  // The arguments it takes, as its help shows them.
  if (cmds.useLine(app) != app->get_name()) out += "\nUsage: `" + cmds.usageOf(app) + "`\n";
  // A long help of its own; a command without one shows its parent's.
  const CLI::App* parent = app->get_parent();
  if (!app->get_footer().empty() && (parent == nullptr || app->get_footer() != parent->get_footer())) {
    out += "\n" + app->get_footer() + "\n";
  }
  std::vector<std::string> facts;
  // A group gets this fact in place of an argument rule, which is why the next line asks for a
  // runnable command.
  if (!cmds.runnable(app)) facts.emplace_back("a group: run alone it prints its help");
  if (std::string rule = ruleText(cmds.rule(app)); !rule.empty() && cmds.runnable(app)) facts.push_back(rule);
  for (const auto& e : cmds.exitCodes(app)) facts.push_back(fmt::format("exit status {}: {}", e.code, e.meaning));
  if (!facts.empty()) out += "\n" + join(facts, "; ") + ".\n";
  auto options = ownOptions(app);
  if (!options.empty()) {
    out += "\n";
    for (const auto* opt : options) out += "- " + optionText(opt) + "\n";
  }
  out += "\n";
  // With a filter argument, even an empty one, CLI11 returns the registered subcommands; without
  // it, only those parsed on the command line. The recursion puts each parent ahead of its
  // children.
  for (const CLI::App* sub : app->get_subcommands({})) describeCommand(cmds, sub, out);
}

std::string reference(Commands& cmds) {
  const CLI::App& root = cmds.root();
  std::string out = "\n## 8. Command reference\n\n";
  out += "Generated from this build's command table. Every command answers `--help`.\n\n";
  out += "Options valid on every command:\n\n";
  for (const auto* opt : ownOptions(&root)) out += "- " + optionText(opt) + "\n";
  out +=
      "\nExit statuses: 0 on success; 1 on any failure, with one line \"error: <text>\" on standard\n"
      "error and no usage text. A command that may end otherwise says so below.\n\n";
  // Each section ends in a blank line; the loop below trims the end of the text to a single
  // newline.
  for (const CLI::App* sub : root.get_subcommands({})) describeCommand(cmds, sub, out);
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace

std::vector<CommandMention> commandMentions(std::string_view text) {
  std::vector<CommandMention> out;
  // Marks first: they name commands too.
  for (std::string_view rest = text; !rest.empty();) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (line.starts_with(kMarkOpen)) {
      size_t close = line.find(']');
      if (close != std::string_view::npos) {
        out.push_back(parseMention(line.substr(kMarkOpen.size(), close - kMarkOpen.size())));
      }
    }
  }
  // Backticks are paired from left to right across line ends, and an unpaired last one ends the
  // scan. A fence of three reads as an empty span plus an opening tick, so the block's content
  // becomes a span of its own. These mentions follow those of the marks, so the result is not in
  // text order.
  for (size_t at = text.find('`'); at != std::string_view::npos;) {
    size_t end = text.find('`', at + 1);
    if (end == std::string_view::npos) break;
    if (auto rest = afterProgram(text.substr(at + 1, end - at - 1))) out.push_back(parseMention(*rest));
    at = text.find('`', end + 1);
  }
  return out;
}

ResolvedCommand resolveCommand(Commands& cmds, const std::vector<std::string>& words) {
  ResolvedCommand r{&cmds.root(), 0};
  for (const auto& w : words) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : r.cmd->get_subcommands({})) {
      if (sub->check_name(w)) next = sub;
    }
    // Stops at the first unknown word and keeps what was reached: "fleet peers dev" gives peers
    // with 2 words used, if peers has no subcommand dev.
    if (next == nullptr) break;
    r.cmd = next;
    ++r.used;
  }
  return r;
}

bool hasFlag(const CLI::App* cmd, const std::string& flag) {
  for (const CLI::App* a = cmd; a != nullptr; a = a->get_parent()) {
    // The lookup that does not throw is needed here, since a missing flag is an ordinary answer at
    // each level.
    if (a->get_option_no_throw(flag) != nullptr) return true;
  }
  return false;
}

std::string renderHandbook(Commands& cmds) { return applyMarks(cmds, handbookSource()) + reference(cmds); }

}  // namespace qova::cli
