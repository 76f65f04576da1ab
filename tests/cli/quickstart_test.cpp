// The README's quick start, run as written: its block is taken from README.md,
// its ports become free ones and its home a temporary folder of the same kind
// (outside /root, mode 0755), and the lines run in order against the built
// program, so the document and the program cannot drift apart.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testsupport.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::writeText;

// The indented lines of the first code block after the quick start's
// heading, without their four-space indent.
std::vector<std::string> quickStartBlock(const std::string& readme) {
  std::istringstream in(readme);
  std::vector<std::string> block;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      if (inSection) break;
      inSection = line.starts_with("## Quick start");
      continue;
    }
    if (!inSection) continue;
    if (line.starts_with("    ")) {
      block.push_back(line.substr(4));
    } else if (!line.empty() && !block.empty()) {
      break;
    } else if (line.empty() && !block.empty()) {
      block.emplace_back();
    }
  }
  while (!block.empty() && block.back().empty()) block.pop_back();
  return block;
}

// The command lines of the running processes that hold `text`.
std::vector<std::string> processesNaming(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

TEST(QuickStart, TheReadmesBlockServesTheDemoPageAsWritten) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "apache2", "/usr/sbin/php-fpm8.2", "curl", "bash");
  const auto lines = quickStartBlock(readText(fs::path(QOVA_SOURCE_DIR) / "README.md"));
  ASSERT_FALSE(lines.empty()) << "no quick start block in README.md";
  std::string script;
  for (const auto& l : lines) script += l + "\n";
  ASSERT_NE(script.find("build/qova site add demo --domain demo.localhost"), std::string::npos) << script;

  // The home the reader is told to use: as root, outside /root.
  std::smatch home;
  ASSERT_TRUE(std::regex_search(script, home, std::regex(R"(export QOVA_HOME=(\S+))"))) << script;
  const std::string readerHome = home[1].str();
  EXPECT_FALSE(readerHome == "/root" || readerHome.starts_with("/root/") || readerHome.starts_with("$HOME") ||
               readerHome.starts_with("~"))
      << "the quick start runs as root, whose $HOME is /root: " << readerHome;

  // The same kind of folder here: a new folder in a 0755 folder outside /root.
  qova::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().string().starts_with("/root"));
  const std::string testHome = (tmp.path() / "qova-demo").string();
  for (size_t at = script.find(readerHome); at != std::string::npos; at = script.find(readerHome, at)) {
    script.replace(at, readerHome.size(), testHome);
    at += testHome.size();
  }

  // Every port of the block (the numbers from 1024 up) becomes a free one.
  std::map<std::string, std::string> ports;
  std::set<int> taken;
  const std::regex number(R"(\b[0-9]{4,5}\b)");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), number); it != std::sregex_iterator(); ++it) {
    const std::string n = it->str();
    if (std::stoi(n) < 1024 || ports.contains(n)) continue;
    int port = qova::testing::freePort();
    while (taken.contains(port)) port = qova::testing::freePort();
    taken.insert(port);
    ports[n] = std::to_string(port);
  }
  ASSERT_GE(ports.size(), 11u) << script;
  std::string mapped;
  auto last = script.cbegin();
  for (auto it = std::sregex_iterator(script.begin(), script.end(), number); it != std::sregex_iterator(); ++it) {
    mapped.append(last, script.cbegin() + it->position());
    mapped += ports.contains(it->str()) ? ports[it->str()] : it->str();
    last = script.cbegin() + it->position() + it->length();
  }
  mapped.append(last, script.cend());
  script = mapped;

  // The lines run in this checkout's place: the built program for build/qova.
  const std::string qova = (qova::testing::buildDir() / "qova").string();
  for (size_t at = script.find("build/qova"); at != std::string::npos; at = script.find("build/qova", at)) {
    script.replace(at, 10, qova);
    at += qova.size();
  }

  // A line that fails stops the run; whatever happens, the daemon the block
  // started is stopped (it takes its stack down with it) before the test
  // goes on.
  const std::string prologue =
      "set -eu\n"
      "trap 'if [ -n \"${!:-}\" ]; then kill \"$!\" 2>/dev/null || true; wait \"$!\" 2>/dev/null || true; fi' EXIT\n";
  writeText(tmp.path() / "quickstart.sh", prologue + script);
  int status = -1;
  (void)qova::testing::shell(
      fmt::format("cd {} && umask 022 && timeout 600 bash quickstart.sh > out.txt 2>&1", tmp.path().string()), &status);
  const std::string out = readText(tmp.path() / "out.txt");
  EXPECT_EQ(status, 0) << script << "\n--- output:\n" << out;
  // The demo site's starter page, run by PHP.
  EXPECT_NE(out.find("This site is served by <strong>QOVA Dezuv</strong>."), std::string::npos) << out;
  EXPECT_NE(out.find("PHP <code>8."), std::string::npos) << out;
  EXPECT_EQ(out.find("<?="), std::string::npos) << out;

  struct stat st {};
  ASSERT_EQ(::stat(testHome.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The servers the stack ran from that home are gone with the daemon.
  EXPECT_EQ(processesNaming(testHome), std::vector<std::string>{});
}

}  // namespace
}  // namespace qova::cli
