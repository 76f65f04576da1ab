// The worker commands: add, list and remove the supervised background
// workers, each one request to the daemon.
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/apiclient.h"
#include "cli/job_flags.h"

namespace qova::cli {
namespace {

// Builds the worker commands, with adding kept in its own function because it alone takes job
// flags. Those flags are parsed into a shared record, checked for a command, then sent as one
// request. Listing and removal need no such record and go straight to a client built when the
// handler runs. Failures are returned before any success text is printed.
void addWorkerAdd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  // Shared ownership is needed because this function returns before parsing starts: the copies of
  // f held by the handler and the flag check keep the record alive.
  auto f = std::make_shared<JobFlags>();
  CLI::App* cmd = cmds.add(
      group, "add <name>", "Add a supervised worker", {},
      [&g, f](const std::vector<std::string>& args) -> Status {
        const std::string& name = args[0];
        // The single --command text is turned into the list of words the request carries.
        if (auto ok = newClient(g).AddWorker(name, fields(f->command), f->dir, f->env, f->runtime, f->site); !ok) {
          return ok;
        }
        std::cout << fmt::format("Added worker {}. Run `qova up` (or `qova reload`/restart) to start it.\n",
                                 quote(name));
        return {};
      },
      ArgRule::exact(1));
  cmds.flagCheck(cmd, [f](const std::vector<std::string>&) -> Status {
    // A command made only of blanks counts as missing, so it is refused as well.
    if (isBlank(f->command)) return fail(ErrorKind::Invalid, "--command is required");
    return {};
  });
  addJobFlags(cmd, *f, "command to run, e.g. 'php artisan queue:work'");
}

}  // namespace

void addWorkerCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  CLI::App* group = cmds.add(&cmds.root(), "worker", "Manage supervised background workers (e.g. queue workers)",
                             "Workers are long-running processes QOVA runs and keeps alive (restart on\n"
                             "crash) as part of the stack \u2014 they start with `qova up` and stop with `qova down`.");
  addWorkerAdd(cmds, group);

  CLI::App* list =
      cmds.add(group, "list", "List workers and their state", {}, [&g](const std::vector<std::string>&) -> Status {
        // The reply covers all jobs; only its workers are used here.
        auto jobs = newClient(g).ListJobs();
        if (!jobs) return fail(jobs.error());
        const auto rows = jobs->workers.value_or(std::vector<wire::WorkerInfo>{});
        if (rows.empty()) {
          std::cout << "(no workers)\n";
          return {};
        }
        constexpr auto kRow = "{:<16} {:<9} {:<8} {:<9} {}\n";
        std::cout << fmt::format(kRow, "NAME", "STATE", "PID", "UPTIME", "COMMAND");
        for (const auto& w : rows) {
          // A pid of 0 means there is no process to show, so the cell is left blank rather than
          // printing 0; the padding still keeps the later columns aligned.
          std::cout << fmt::format(kRow, w.name, w.state, w.pid == 0 ? std::string() : std::to_string(w.pid),
                                   dash(w.uptime), join(w.command, " "));
        }
        return {};
      });
  list->alias("ls");

  cmds.add(
      group, "remove <name>", "Remove a worker", {},
      [&g](const std::vector<std::string>& args) -> Status {
        if (auto ok = newClient(g).RemoveWorker(args[0]); !ok) return ok;
        std::cout << fmt::format("Removed worker {}.\n", quote(args[0]));
        return {};
      },
      ArgRule::exact(1));
}

}  // namespace qova::cli
