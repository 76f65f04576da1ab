// The operator and agent handbook: an embedded Markdown text plus a command
// reference generated from the command table, so the list of commands, their
// flags, argument rules and exit statuses always match the program.
//
// The embedded text may mark a line as depending on a command or flag that
// not every build has: a line "?[fleet leader --json] rest" prints as "rest"
// only when `qova fleet leader` exists with the flag --json, and is left out
// otherwise. The handbook never names a command the program lacks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace qova::cli {

// The embedded text exactly as stored, marks included.
std::string_view handbookSource();

// One `qova ...` named in a text between backticks (or a line's mark): the
// lower-case words after "qova" up to the first flag or argument (command
// words, perhaps followed by plain arguments such as a profile name), and
// every "--flag" named after them ("=value" cut off).
struct CommandMention {
  std::vector<std::string> words;
  std::vector<std::string> flags;
};
std::vector<CommandMention> commandMentions(std::string_view text);

// The deepest command that the leading words name (names or aliases), and
// how many words that took; the root with 0 when the first word names none.
struct ResolvedCommand {
  CLI::App* cmd = nullptr;
  size_t used = 0;
};
ResolvedCommand resolveCommand(Commands& cmds, const std::vector<std::string>& words);

// Whether the command or one of its parents (whose options every subcommand
// takes) has the flag.
bool hasFlag(const CLI::App* cmd, const std::string& flag);

// The text with each marked line kept (mark removed) or left out.
std::string applyMarks(Commands& cmds, std::string_view text);

// The handbook as this build prints it: the embedded text with its marks
// applied, then the generated command reference.
std::string renderHandbook(Commands& cmds);

// The file the handbook is written to when --write names a folder.
inline constexpr std::string_view kHandbookFile = "AGENTS.md";

}  // namespace qova::cli
