// The flags that `worker add` and `cron add` share, registered in the same
// order on both (the cron command has --schedule second).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace qova::cli {

struct JobFlags {
  std::string command;
  std::string schedule;  // cron only
  std::string dir;
  std::vector<std::string> env;
  std::string runtime;
  std::string site;
};

// Registers --command (with its own help), --schedule when `scheduleHelp`
// is given, then --dir, --env, --runtime and --site. Every --env occurrence
// is one entry: no splitting at commas, no words taken after it.
inline void addJobFlags(CLI::App* cmd, JobFlags& f, std::string_view commandHelp, std::string_view scheduleHelp = {}) {
  cmd->add_option("--command", f.command, std::string(commandHelp));
  if (!scheduleHelp.empty()) cmd->add_option("--schedule", f.schedule, std::string(scheduleHelp));
  cmd->add_option("--dir", f.dir, "working directory");
  cmd->add_option("--env", f.env, "extra environment KEY=VALUE (repeatable)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  cmd->add_option("--runtime", f.runtime, "managed runtime to resolve the command: php|python|node|ruby");
  cmd->add_option("--site", f.site, "run in this site's runtime env (venv/node_modules/bundle) + its root");
}

}  // namespace qova::cli
