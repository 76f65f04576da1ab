// Small stand-ins for the servers' tools: shell scripts in a temporary
// folder that record each call (program name, arguments, the password
// variable, standard input, user id) and answer with canned output and
// exit status, so the exact command lines can be checked without servers.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"

namespace qova::database::testing {

struct Call {
  std::string tool;
  std::vector<std::string> args;
  std::string password;  // PGPASSWORD or MYSQL_PWD as the tool saw it
  std::string stdinText;
  std::string uid;
};

class FakeTools {
 public:
  // Creates `bin` (the tools' folder) and a record folder, both writable
  // by every account so a tool run under another account can record too.
  explicit FakeTools(const std::filesystem::path& root);
  // Adds a tool; `hook` is shell text run after recording, with the
  // arguments as $1..$n (it may create files or print output).
  void add(const std::string& tool, const std::string& hook = "");
  // The answer of a tool from now on: output printed and exit status.
  void answer(const std::string& tool, const std::string& output, int status = 0);
  // The answer of the n-th call (1-based, over all tools).
  void answerCall(int n, const std::string& output, int status = 0);
  std::vector<Call> calls() const;
  const std::filesystem::path& bin() const { return bin_; }

 private:
  std::filesystem::path bin_;
  std::filesystem::path rec_;
};

// A temporary home holding stand-ins for the given tools.
class FakeToolsTest : public ::testing::Test {
 protected:
  explicit FakeToolsTest(std::initializer_list<const char*> names) : tools(tmp_.path()) {
    for (const char* name : names) tools.add(name);
  }

  qova::testing::TempDir tmp_;
  FakeTools tools;
};

}  // namespace qova::database::testing
