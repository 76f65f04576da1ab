/*
 * Pins the exact strings produced for Windows process arguments, command lines, paths and the
 * hosts file. Inputs and results are plain strings, so the expectations hold for whatever platform
 * runs them. Tables pair an input with its wanted form.
 */
#include "platform/windows_forms.h"

#include <gtest/gtest.h>

namespace qova::platform {
namespace {

using Args = std::vector<std::string>;

TEST(WindowsForms, TaskkillEndsTheWholeTree) { EXPECT_EQ(taskkillArgs(4242), (Args{"/T", "/F", "/PID", "4242"})); }

TEST(WindowsForms, ScriptLaunchersGoThroughCmd) {
  // The extension is matched whole and without regard to case: "setup.BAT" goes through cmd, while
  // "x.cmdline" starts directly although ".cmd" occurs in it.
  const std::tuple<std::string, Args, Args> cases[] = {
      {"C:\\app\\run.cmd", {"a", "b"}, {"cmd", "/c", "C:\\app\\run.cmd", "a", "b"}},
      {"setup.BAT", {}, {"cmd", "/c", "setup.BAT"}},
      {"C:\\php\\php-cgi.exe", {"-b", "127.0.0.1:9000"}, {"C:\\php\\php-cgi.exe", "-b", "127.0.0.1:9000"}},
      {"x.cmdline", {}, {"x.cmdline"}},
      {".bat", {}, {"cmd", "/c", ".bat"}},
  };
  for (const auto& [program, args, want] : cases) EXPECT_EQ(windowsLaunch(program, args), want) << program;
  EXPECT_FALSE(isScriptLauncher("bat"));
  EXPECT_TRUE(isScriptLauncher("a.Cmd"));
}

TEST(WindowsForms, CommandLineQuoting) {
  // An argument without blanks or quotes passes unchanged, trailing backslash included. Once
  // quoted, backslashes standing before a quote are doubled, so the last one of "C:\Program
  // Files\x\" cannot escape the closing quote.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\\"slash", "\"back\\\\\\\"slash\""},
      {"C:\\no\\spaces\\", "C:\\no\\spaces\\"},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(windowsQuoteArg(arg), want) << arg;
  EXPECT_EQ(windowsCommandLine({"C:\\php\\php-cgi.exe", "-c", "C:\\My Data\\php.ini"}),
            "C:\\php\\php-cgi.exe -c \"C:\\My Data\\php.ini\"");
}

TEST(WindowsForms, PathCleaning) {
  // At a drive root ".." has nowhere to go and vanishes, whereas a relative path keeps it:
  // "..\a\..\..\b" cancels only "a" and leaves "..\..\b".
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\ProgramData\\\\QOVA\\.\\config", "C:\\ProgramData\\QOVA\\config"},
      {"C:/x/y/../z/", "C:\\x\\z"},
      {"C:\\..\\x", "C:\\x"},
      {"..\\a\\..\\..\\b", "..\\..\\b"},
      {"", "."},
      {"C:", "C:."},
      {"\\\\host\\share", "\\\\host\\share\\"},
      {"\\\\host\\share\\a\\..\\b", "\\\\host\\share\\b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanWindowsPath(in), want) << in;
}

TEST(WindowsForms, HostsFile) {
  EXPECT_EQ(windowsHostsFile(""), "C:\\Windows\\System32\\drivers\\etc\\hosts");
  EXPECT_EQ(windowsHostsFile("D:\\WINNT\\"), "D:\\WINNT\\System32\\drivers\\etc\\hosts");
}

}  // namespace
}  // namespace qova::platform
