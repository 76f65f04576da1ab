// handbook: checked against the program itself (every command it names
// exists and answers --help, every command of the table is in it), its
// conditional lines, and --write with its target, mode and message.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text.h"
#include "capture.h"
#include "cli/cli.h"
#include "cli/handbook.h"
#include "command_order.h"
#include "components/manifest.h"
#include "platform/platform.h"
#include "testsupport.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;
using testing::execute;
using testing::Outcome;

class Handbook : public ::testing::Test {
 protected:
  void SetUp() override { addCommands(cmds_); }
  Commands cmds_;
};

TEST_F(Handbook, EveryCommandItNamesExistsWithItsFlagsAndAnswersHelp) {
  std::string text = renderHandbook(cmds_);
  auto mentions = commandMentions(text);
  ASSERT_GT(mentions.size(), 50u);
  for (const auto& m : mentions) {
    std::string named = "qova " + join(m.words, " ") + " " + join(m.flags, " ");
    SCOPED_TRACE(named);
    ResolvedCommand r = resolveCommand(cmds_, m.words);
    if (!m.words.empty()) {
      EXPECT_GE(r.used, 1u) << "no such command";
    }
    // A word after a group must name one of its subcommands.
    if (!cmds_.runnable(r.cmd)) {
      EXPECT_EQ(r.used, m.words.size()) << "no such subcommand";
    }
    for (const auto& f : m.flags) EXPECT_TRUE(hasFlag(r.cmd, f)) << "no flag " << f;
    std::vector<std::string> args(m.words.begin(), m.words.begin() + static_cast<std::ptrdiff_t>(r.used));
    args.emplace_back("--help");
    EXPECT_EQ(execute(args).code, 0);
  }
}

// The words of a command line as a shell splits them (single and double
// quotes group words).
std::vector<std::string> shellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quoteChar = 0;
  for (char c : line) {
    if (quoteChar != 0) {
      if (c == quoteChar) {
        quoteChar = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quoteChar = c;
      inWord = true;
    } else if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// Every example command line of the handbook parses as written (its
// placeholders standing for arguments) and passes the command's own checks
// of its flags, the ones it makes before it asks the daemon or the network
// anything; and every version selector in it resolves with the built-in
// manifest on every platform that has builds of the component.
TEST_F(Handbook, ExamplesRunAsTypedAndTheirSelectorsResolve) {
  const std::string text = applyMarks(cmds_, handbookSource());
  auto manifest = components::LoadDefault();
  ASSERT_TRUE(manifest) << manifest.error().message();
  const components::Manifest builtIn{*manifest};
  size_t lines = 0, selectors = 0;
  auto checkSelector = [&](const std::string& component, const std::string& selector) {
    ++selectors;
    std::set<std::pair<std::string, std::string>> platforms;
    for (const auto& a : builtIn.Artifacts) {
      if (a.Component == component) platforms.emplace(a.OS, a.Arch);
    }
    EXPECT_FALSE(platforms.empty()) << component;
    for (const auto& [os, arch] : platforms) {
      EXPECT_TRUE(builtIn.Resolve(component, selector, os, arch)) << component << " " << selector << " on " << os;
    }
  };
  for (size_t at = text.find('`'); at != std::string::npos;) {
    size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    std::string span = text.substr(at + 1, end - at - 1);
    at = text.find('`', end + 1);
    if (!span.starts_with("qova ") || span == "qova ...") continue;
    SCOPED_TRACE(span);
    auto words = shellWords(span);
    words.erase(words.begin());
    Commands cmds;
    addCommands(cmds);
    // A span of command words alone names a command (the test above checks
    // it exists); one with arguments or flags is a command line to run.
    if (resolveCommand(cmds, words).used == words.size()) continue;
    ++lines;
    try {
      auto parsed = cmds.parse(words);
      EXPECT_TRUE(parsed) << parsed.error().message();
      if (parsed) {
        auto checked = cmds.checkFlags(*parsed);
        EXPECT_TRUE(checked) << checked.error().message();
      }
    } catch (const CLI::CallForHelp&) {
      // `qova --help`: the parser's own answer.
    } catch (const CLI::Error& e) {
      ADD_FAILURE() << "parser: " << e.what();
    }
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "--php") checkSelector("php", words[i + 1]);
    }
    if (words.size() == 4 && words[0] == "components" && words[1] == "use") {
      checkSelector(words[2] == "postgres" ? "postgres" : words[2], words[3]);
    }
  }
  EXPECT_GT(lines, 25u);
  EXPECT_GE(selectors, 2u);
}

// A conditional line may name a command that this build lacks, but only one
// of the root's fixed list: a misspelt condition would hide its line forever.
TEST_F(Handbook, ItsMarksNameCommandsOfTheFixedList) {
  for (const auto& m : commandMentions(handbookSource())) {
    if (m.words.empty()) continue;
    EXPECT_NE(std::find(testing::kTopLevelOrder.begin(), testing::kTopLevelOrder.end(), m.words[0]),
              testing::kTopLevelOrder.end())
        << join(m.words, " ");
  }
}

TEST_F(Handbook, EveryCommandOfTheTableIsInIt) {
  std::string text = renderHandbook(cmds_);
  std::vector<const CLI::App*> todo = {&cmds_.root()};
  size_t seen = 0;
  while (!todo.empty()) {
    const CLI::App* app = todo.back();
    todo.pop_back();
    for (const CLI::App* sub : app->get_subcommands({})) {
      todo.push_back(sub);
      ++seen;
      EXPECT_NE(text.find("`" + cmds_.pathOf(sub) + "`"), std::string::npos) << cmds_.pathOf(sub);
    }
  }
  EXPECT_GT(seen, 100u);
  // Generated facts: aliases, flags, argument rules, exit statuses.
  for (const std::string want :
       {"### `qova handbook` (alias agents)", "- `--write TEXT`: write to a file or directory (as AGENTS.md)",
        "- `-v, --verbose`: enable debug logging", "### `qova profile`\n\nShow or set the deployment profile\n",
        "takes at most 1 argument(s)", "exit status 3: with --strict: the audit found a high-severity risk",
        "- `--domain TEXT` (repeatable): domain(s)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

TEST_F(Handbook, MarksKeepOrDropTheirLine) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"a\n?[status] b\nc\n", "a\nb\nc\n"},
      {"?[status --json] b `qova status --json`\n", "b `qova status --json`\n"},
      {"?[status --bogus] b\nc", "c"},
      {"?[db info] b\n", "b\n"},
      {"?[db nothing] b\n", ""},
      {"?[no-such-command] b\n", ""},
      {"? [status] b\n", "? [status] b\n"},
      {"?[status b\n", "?[status b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(applyMarks(cmds_, c.text), c.want) << c.text;
}

TEST_F(Handbook, PrintsTheSameUnderItsAlias) {
  auto a = execute({"handbook"});
  auto b = execute({"agents", "extra"});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, renderHandbook(cmds_));
  EXPECT_EQ(a.out, b.out);
  EXPECT_TRUE(a.out.starts_with("# QOVA Dezuv — Agent & Operator Handbook (coldstart)\n"));
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(Handbook, WriteTakesAFolderOrAFile) {
  qova::testing::TempDir dir;
  const std::string text = renderHandbook(cmds_);
  const mode_t oldMask = ::umask(077);  // the mode is the file's own, not the caller's mask
  struct Case {
    std::string arg;  // --write value
    fs::path file;    // what gets written
    std::string out;
  };
  const std::vector<Case> cases = {
      {dir.path().string(), dir.path() / "AGENTS.md",
       "Wrote handbook to " + (dir.path() / "AGENTS.md").string() + "\n"},
      {(dir.path() / "guide.md").string(), dir.path() / "guide.md",
       "Wrote handbook to " + (dir.path() / "guide.md").string() + "\n"},
  };
  for (int round = 0; round < 2; ++round) {  // the second run replaces the file
    for (const auto& c : cases) {
      auto r = execute({"handbook", "--write", c.arg});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(readFile(c.file).value_or(""), text);
      EXPECT_EQ(modeOf(c.file), 0644u);
    }
  }
  ::umask(oldMask);

  // The current folder as "." gives the bare file name.
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  fs::remove(dir.path() / "AGENTS.md");
  auto r = execute({"handbook", "--write", "."});
  fs::current_path(before);
  EXPECT_EQ(r.out, "Wrote handbook to AGENTS.md\n");
  EXPECT_TRUE(fs::exists(dir.path() / "AGENTS.md"));
}

TEST_F(Handbook, WriteIntoAMissingFolderFailsAndPrintsNothing) {
  qova::testing::TempDir dir;
  auto r = execute({"agents", "--write", (dir.path() / "no" / "AGENTS.md").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

}  // namespace
}  // namespace qova::cli
