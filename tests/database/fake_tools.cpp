/*
 * Writes shell scripts that pose as database tools and reads back what they recorded. A shared
 * counter file numbers the calls across the tools, and that number names the files holding a
 * call's arguments, password, input and user id. Constructor, scripts and calls() must agree on
 * these file names.
 */
#include "fake_tools.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace qova::database::testing {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::writeText;

FakeTools::FakeTools(const fs::path& root) : bin_(root / "bin"), rec_(root / "rec") {
  fs::create_directories(bin_);
  fs::create_directories(rec_);
  ::chmod(bin_.c_str(), 0755);
  ::chmod(rec_.c_str(), 0777);
  // Must hold a number before the first call: scripts add one to it and calls() parses it.
  writeText(rec_ / "count", "0");
  ::chmod((rec_ / "count").c_str(), 0666);
}

// The hook runs after recording and before canned answers, so a hook that exits replaces them. An
// answer for the call number beats one for the tool; with neither, the script exits 0 silently.
void FakeTools::add(const std::string& tool, const std::string& hook) {
  std::string r = rec_.string();
  std::string script =
      "#!/bin/sh\n"
      "r='" +
      r +
      "'\n"
      "n=$(basename \"$0\")\n"
      "i=$(($(cat \"$r/count\") + 1)); echo $i > \"$r/count\"\n"
      "{ printf '%s\\n' \"$n\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$r/$i.args\"\n"
      "printf '%s' \"${PGPASSWORD-}${MYSQL_PWD-}\" > \"$r/$i.pw\"\n"
      "cat > \"$r/$i.stdin\"\n"
      "id -u > \"$r/$i.uid\"\n"
      "chmod 0666 \"$r\"/$i.* 2>/dev/null\n" +
      hook +
      "\n"
      "if [ -f \"$r/out.$i\" ]; then cat \"$r/out.$i\"; exit $(cat \"$r/rc.$i\"); fi\n"
      "if [ -f \"$r/$n.out\" ]; then cat \"$r/$n.out\"; exit $(cat \"$r/$n.rc\"); fi\n"
      "exit 0\n";
  writeText(bin_ / tool, script);
  ::chmod((bin_ / tool).c_str(), 0755);
}

void FakeTools::answer(const std::string& tool, const std::string& output, int status) {
  writeText(rec_ / (tool + ".out"), output);
  // Needed even for status 0, because the script reads it whenever the output file exists.
  writeText(rec_ / (tool + ".rc"), std::to_string(status));
}

void FakeTools::answerCall(int n, const std::string& output, int status) {
  writeText(rec_ / ("out." + std::to_string(n)), output);
  writeText(rec_ / ("rc." + std::to_string(n)), std::to_string(status));
}

std::vector<Call> FakeTools::calls() const {
  std::vector<Call> out;
  int count = std::stoi(readText(rec_ / "count"));
  for (int i = 1; i <= count; ++i) {
    std::string base = (rec_ / std::to_string(i)).string();
    Call c;
    std::istringstream args(readText(base + ".args"));
    std::string line;
    // The first line is the program name, the rest are arguments.
    std::getline(args, c.tool);
    while (std::getline(args, line)) c.args.push_back(line);
    c.password = readText(base + ".pw");
    c.stdinText = readText(base + ".stdin");
    c.uid = readText(base + ".uid");
    while (!c.uid.empty() && c.uid.back() == '\n') c.uid.pop_back();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace qova::database::testing
