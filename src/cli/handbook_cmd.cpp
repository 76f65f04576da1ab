// `qova handbook` (alias agents): prints the handbook, or writes it to a
// file, or as AGENTS.md into a folder, for agents that read one from their
// working tree.
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"
#include "cli/handbook.h"
#include "platform/fs.h"

namespace qova::cli {
namespace {

// A file anyone may read: the handbook holds no secret.
constexpr mode_t kHandbookMode = 0644;

Status writeHandbook(Commands& cmds, const std::string& path) {
  std::string target = path;
  if (auto info = platform::fs::statPath(path); info && info->dir) {
    target = cleanPath(path + "/" + std::string(kHandbookFile));
  }
  // Missing parent folders are not made: a mistyped path fails instead of
  // leaving the file somewhere unexpected.
  if (auto st = writeFileAtomic(target, renderHandbook(cmds), {.mode = kHandbookMode}); !st) return st;
  std::cout << fmt::format("Wrote handbook to {}\n", target);
  return {};
}

}  // namespace

void addHandbookCmd(Commands& cmds) {
  auto write = std::make_shared<std::string>();
  CLI::App* cmd = cmds.add(&cmds.root(), std::string(kHandbookCommand),
                           "Print the agent/operator coldstart handbook (what to do, what never to do)",
                           "The complete operating guide for this server, embedded in the executable.\n"
                           "Read it first if you are an AI agent or a new operator: mental model, file\n"
                           "layout, safety rules, task cookbook, debugging flow and the command reference.",
                           [&cmds, write](const std::vector<std::string>&) -> Status {
                             if (!write->empty()) return writeHandbook(cmds, *write);
                             std::cout << renderHandbook(cmds) << std::flush;
                             return {};
                           });
  cmd->alias("agents");
  cmd->add_option("--write", *write, "write to a file or directory (as AGENTS.md) instead of printing");
}

}  // namespace qova::cli
