// The cron commands: add, list and remove the interval jobs that the daemon
// runs while the stack is up, each one request to the daemon.
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/apiclient.h"
#include "cli/job_flags.h"

namespace qova::cli {
namespace {

// Adds `cron add`. The parser fills the JobFlags long after this function has returned, so both
// lambdas hold the shared pointer and keep the flags alive as long as the command exists.
void addCronAdd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  auto f = std::make_shared<JobFlags>();
  CLI::App* cmd = cmds.add(
      group, "add <name>", "Add a scheduled job", {},
      [&g, f](const std::vector<std::string>& args) -> Status {
        // Relies on ArgRule::exact(1) below; without that rule args[0] could be missing.
        const std::string& name = args[0];
        // The schedule goes as typed; the daemon's grammar ignores blanks.
        auto ok = newClient(g).AddCron(name, fields(f->command), f->schedule, f->dir, f->env, f->runtime, f->site);
        if (!ok) return ok;
        std::cout << fmt::format("Added cron job {} ({}).\n", quote(name), f->schedule);
        return {};
      },
      ArgRule::exact(1));
  // Refuses a blank command or schedule as Invalid. One message names both flags, whichever of
  // them is blank.
  cmds.flagCheck(cmd, [f](const std::vector<std::string>&) -> Status {
    if (isBlank(f->command) || isBlank(f->schedule)) {
      return fail(ErrorKind::Invalid, "--command and --schedule are required");
    }
    return {};
  });
  addJobFlags(cmd, *f, "command to run, e.g. 'php artisan schedule:run'",
              "minutely|hourly|daily|weekly or '@every <dur>' (e.g. '@every 1m')");
}

}  // namespace

void addCronCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  CLI::App* group =
      cmds.add(&cmds.root(), "cron", "Manage scheduled jobs (run on a repeating interval while the stack is up)",
               "Jobs run a command on a schedule: minutely, hourly, daily, weekly or '@every <duration>'.\n"
               "A run due while the previous one still runs is skipped, so runs never overlap.");
  addCronAdd(cmds, group);

  CLI::App* list = cmds.add(group, "list", "List scheduled jobs", {}, [&g](const std::vector<std::string>&) -> Status {
    auto jobs = newClient(g).ListJobs();
    if (!jobs) return fail(jobs.error());
    // The reply may carry no cron list at all; that counts as an empty one, so both cases print
    // "(no cron jobs)".
    const auto rows = jobs->cron.value_or(std::vector<wire::CronInfo>{});
    if (rows.empty()) {
      std::cout << "(no cron jobs)\n";
      return {};
    }
    // Header and rows share this format so the columns line up. The widths are minimums: a
    // 20-character name is not cut but pushes the rest of its row to the right.
    constexpr auto kRow = "{:<16} {:<14} {:<8} {}\n";
    std::cout << fmt::format(kRow, "NAME", "SCHEDULE", "ENABLED", "COMMAND");
    // Joining with blanks loses the word limits: the words `sh`, `-c` and `echo hi` show as `sh -c
    // echo hi`.
    for (const auto& j : rows) {
      std::cout << fmt::format(kRow, j.name, j.schedule, j.enabled ? "true" : "false", join(j.command, " "));
    }
    return {};
  });
  list->alias("ls");

  cmds.add(
      group, "remove <name>", "Remove a scheduled job", {},
      [&g](const std::vector<std::string>& args) -> Status {
        // A failed request returns its error here, so the line below prints only after the daemon
        // has accepted the removal.
        if (auto ok = newClient(g).RemoveCron(args[0]); !ok) return ok;
        std::cout << fmt::format("Removed cron job {}.\n", quote(args[0]));
        return {};
      },
      ArgRule::exact(1));
}

}  // namespace qova::cli
