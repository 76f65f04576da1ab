// The command-line layer: argument-count messages, unknown words, empty
// option values, help and exit statuses.
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "buildinfo/buildinfo.h"
#include "capture.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "command_order.h"

namespace qova::cli {
namespace {

using testing::execute;
using testing::Outcome;

// Each row builds `n` words and checks them against one rule. The range row with 2 words pins that
// the upper bound is accepted, while 3 words get the message naming both bounds.
TEST(Args, CountRulesUseTheirOwnMessages) {
  struct Case {
    ArgRule rule;
    size_t n;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {ArgRule::any(), 5, ""},
      {ArgRule::none(), 0, ""},
      {ArgRule::none(), 1, "unknown command \"w0\" for \"qova x\""},
      {ArgRule::atMost(1), 1, ""},
      {ArgRule::atMost(1), 2, "accepts at most 1 arg(s), received 2"},
      {ArgRule::exact(2), 1, "accepts 2 arg(s), received 1"},
      {ArgRule::exact(2), 2, ""},
      {ArgRule::atLeast(1), 0, "requires at least 1 arg(s), only received 0"},
      {ArgRule::range(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
      {ArgRule::range(1, 2), 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    // The words are w0, w1 and so on. That is why the `none()` row expects "w0" in its message,
    // which names the offending word instead of giving a count.
    for (size_t i = 0; i < c.n; ++i) words.push_back("w" + std::to_string(i));
    auto st = checkArgs(c.rule, words, "qova x");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // An accepted count has no error to read, so the test must stop here before `st.error()` is
      // called.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(Args, ExitStatusesAndMessagesOfTheRoot) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact standard error
    std::string out;  // a part of standard output
  };
  // Standard error is compared whole, so a successful row also proves that nothing was printed
  // there. Naming a command group alone, as in `service`, shows its help and succeeds, while an
  // unknown word below it fails and names the full path, "qova service".
  std::vector<Case> cases = {
      {{}, 0, "", "Subcommands:"},
      {{"--help"}, 0, "", "serve"},
      {{"frobnicate"}, 1, "error: unknown command \"frobnicate\" for \"qova\"\n", ""},
      {{"service", "frobnicate"}, 1, "error: unknown command \"frobnicate\" for \"qova service\"\n", ""},
      {{"version", "--bogus"}, 1, "error: unknown flag: --bogus\n", ""},
      {{"service"}, 0, "", "install"},
      {{"version"}, 0, "", "QOVA Dezuv "},
      {{"version", "extra", "words"}, 0, "", "Licenses & notices: qova licenses [--third-party|--components]\n"},
      {{"-v", "version", "--json", "--home", "/nowhere"}, 0, "", "\"version\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = execute(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(o.err, c.err);
    // Searching for an empty string succeeds at position 0, so a row with an empty `out` checks
    // nothing about standard output.
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
  }
}

// `version --json` is the whole build record: six keys in their order, a
// two-blank indent and a final line break.
TEST(Args, VersionAsJSONIsTheWholeBuildRecord) {
  // The expected values come from the same build record that is linked into the test, so the
  // comparison holds for any commit, date or platform.
  const buildinfo::Info info = buildinfo::Get();
  auto o = execute({"version", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, fmt::format("{{\n  \"version\": \"{}\",\n  \"commit\": \"{}\",\n  \"date\": \"{}\",\n  "
                               "\"toolchain\": \"{}\",\n  \"os\": \"{}\",\n  \"arch\": \"{}\"\n}}\n",
                               info.version, info.commit, info.date, info.toolchain, info.os, info.arch));
}

TEST(Args, AnEmptyValueAfterEqualsIsEmptyAndGlobalsWorkAnywhere) {
  struct Case {
    std::vector<std::string> args;
    std::string home;
    bool verbose;
    std::vector<std::string> words;
  };
  // `--home=` must not take the next word as its value. If it did, "probe" would become the home
  // and "a" the command. In the last row the option is given twice and the later value, /b, wins.
  std::vector<Case> cases = {
      {{"--home=", "probe", "a"}, "", false, {"a"}},
      {{"probe", "--home=", "-v"}, "", true, {}},
      {{"probe", "--home=/x", "b"}, "/x", false, {"b"}},
      {{"--home", "/a", "probe", "--home", "/b"}, "/b", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new command tree for each row keeps the globals parsed in one row out of the next.
    Commands cmds;
    std::vector<std::string> got;
    cmds.add(&cmds.root(), "probe", "test command", {}, [&](const std::vector<std::string>& words) -> Status {
      // The action sees only positional words: for `probe --home=/x b` it receives {"b"}, with the
      // command name and the global option already removed.
      got = words;
      return {};
    });
    ::testing::internal::CaptureStderr();
    int code = cmds.run(c.args);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(cmds.globals().home, c.home);
    EXPECT_EQ(cmds.globals().verbose, c.verbose);
    EXPECT_EQ(got, c.words);
  }
}

TEST(Args, AFailingActionPrintsOneErrorLine) {
  Commands cmds;
  cmds.add(&cmds.root(), "boom", "fails", {},
           [](const std::vector<std::string>&) -> Status { return fail("save config: disk full"); });
  // This action succeeds, so exit status 1 for `one a b` can only come from the argument-count
  // check.
  cmds.add(
      &cmds.root(), "one", "one arg at most", {}, [](const std::vector<std::string>&) -> Status { return {}; },
      ArgRule::atMost(1));
  // Both rows run on the same command tree, so a failed run must also leave it usable for the next
  // one.
  for (auto [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"boom"}, "error: save config: disk full\n"},
           {{"one", "a", "b"}, "error: accepts at most 1 arg(s), received 2\n"},
       }) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = cmds.run(args);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), err);
    EXPECT_EQ(out, "") << "no usage text after an error";
  }
}

TEST(Args, HomeComesFromTheOptionThenTheEnvironmentThenTheSystem) {
  ::setenv("QOVA_HOME", "/env/home", 1);
  EXPECT_EQ(resolvePaths({.home = "/opt/h", .verbose = false}).Config, "/opt/h/config");
  // An empty option counts as not given, so the environment's home is used.
  EXPECT_EQ(resolvePaths({.home = "", .verbose = false}).Home, "/env/home");
  ::unsetenv("QOVA_HOME");
  // QOVA_HOME has to be unset before this call, or it would still decide the home. With neither
  // source the home stays empty and the configuration comes from the system folder.
  auto system = resolvePaths({.home = "", .verbose = false});
  EXPECT_EQ(system.Home, "");
  EXPECT_EQ(system.Config, "/etc/qova");
  // A relative home is kept as given and not made absolute.
  EXPECT_EQ(resolvePaths({.home = "rel", .verbose = false}).Home, "rel");
}

// The help lists the top-level commands in their fixed order; a command that
// joins later must take its own place, not the end of the list.
TEST(Args, HelpListsTheCommandsInTheirFixedOrder) {
  const std::vector<std::string>& order = testing::kTopLevelOrder;
  Outcome o = execute({"--help"});
  ASSERT_EQ(o.code, 0);
  auto at = o.out.find("Subcommands:\n");
  ASSERT_NE(at, std::string::npos) << o.out;
  // 13 is the length of "Subcommands:" plus its line break, so reading starts at the first listed
  // command.
  std::istringstream lines(o.out.substr(at + 13));
  std::vector<std::string> listed;
  // The list ends at the first line that is not indented by two blanks, which keeps later parts of
  // the help out.
  for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
    // The name runs from column 2 to the first comma or blank. In "  serve  ..." the blank is at
    // 7, so 7 - 2 = 5 characters are taken.
    std::string name = line.substr(2, line.find_first_of(", ", 2) - 2);
    listed.push_back(name);
  }
  // Without this check an empty list would pass the loop below unnoticed.
  ASSERT_FALSE(listed.empty()) << o.out;
  size_t next = 0;
  for (const std::string& name : listed) {
    // The search starts after the previous match. If the order is a, b, c and the help lists a, c,
    // b, then a sets `next` to 1, c sets it to 3, and b is no longer found. A repeated name fails
    // the same way, but a command absent from the help does not.
    auto it = std::find(order.begin() + static_cast<std::ptrdiff_t>(next), order.end(), name);
    ASSERT_NE(it, order.end()) << name << " is unknown or out of order in:\n" << o.out;
    next = static_cast<size_t>(it - order.begin()) + 1;
  }
}

}  // namespace
}  // namespace qova::cli
