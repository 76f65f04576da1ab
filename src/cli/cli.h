// Package cli is the program's command line: the root command with its
// global options (--home, --verbose/-v), the commands this build has (serve,
// service, version) and the thin layer over the argument parser that gives
// every command the same messages and exit statuses. Commands whose actions
// do not exist yet are not offered.
#pragma once

#include <string>
#include <vector>

namespace qova::cli {

// Runs the root command on the process's arguments. A failing command (the
// parser's own failures included) writes "error: <text>" and a line break to
// standard error and gives exit status 1; otherwise 0. Help goes to
// standard output with status 0.
int Execute(int argc, char** argv);
// The same over an argument list without the program name.
int Execute(const std::vector<std::string>& args);

}  // namespace qova::cli
