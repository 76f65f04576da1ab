// The backup commands: take a full backup now, list the archives, set the
// automatic schedule and restore an archive, each one request to the daemon.
#include <iostream>
#include <memory>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/timefmt.h"
#include "cli/apiclient.h"

namespace qova::cli {
namespace {

constexpr std::string_view kNotForced = "restore is destructive; re-run with --force (a safety backup is taken first)";
constexpr int64_t kDefaultKeep = 7;
constexpr double kMiB = 1024.0 * 1024.0;

// "2024-03-05 07:09" in this machine's zone; the daemon's text unchanged
// when it does not parse.
std::string localMinute(const std::string& rfc3339) {
  auto t = parseRfc3339(rfc3339);
  if (!t) return rfc3339;
  return fmt::format("{:%Y-%m-%d %H:%M}", fmt::localtime(std::chrono::system_clock::to_time_t(*t)));
}

struct RestoreFlags {
  bool noConfig = false, noSites = false, noDb = false, force = false;
};

void addBackupNow(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  cmds.add(group, "now", "Create a full backup now", {}, [&g](const std::vector<std::string>&) -> Status {
    // Shown before the request, so it stands even when the backup fails.
    std::cout << "Creating backup (config + site docroots + database dumps)\u2026\n" << std::flush;
    auto path = newClient(g).BackupNow();
    if (!path) return fail(path.error());
    std::cout << fmt::format("Backup written to {}\n", *path);
    return {};
  });
}

void addBackupList(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  cmds.add(group, "list", "List existing backups", {}, [&g](const std::vector<std::string>&) -> Status {
    auto rows = newClient(g).BackupList();
    if (!rows) return fail(rows.error());
    const auto list = rows->value_or(std::vector<client::BackupInfo>{});
    if (list.empty()) std::cout << "(no backups)\n";
    for (const auto& b : list) {
      std::cout << fmt::format("{:<40} {:8.2f} MB  {}\n", b.name, static_cast<double>(b.size) / kMiB,
                               localMinute(b.modified));
    }
    return {};
  });
}

void addBackupSchedule(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  auto keep = std::make_shared<int64_t>(kDefaultKeep);
  CLI::App* cmd = cmds.add(
      group, "schedule <off|hourly|daily>", "Set the automatic backup cadence and retention", {},
      [&g, keep](const std::vector<std::string>& args) -> Status {
        // The daemon checks the schedule; a keep of 0 or less leaves its
        // retention as it was.
        if (auto ok = newClient(g).BackupSchedule(args[0], *keep); !ok) return ok;
        std::cout << fmt::format("Backup schedule set to {} (keep {}).\n", quote(args[0]), *keep);
        return {};
      },
      ArgRule::exact(1));
  cmd->add_option("--keep", *keep, "number of scheduled backups to retain");
}

void addBackupRestore(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  auto f = std::make_shared<RestoreFlags>();
  CLI::App* cmd = cmds.add(
      group, "restore <archive>", "Restore from a backup (config + site files + databases)",
      "Restore a backup tar.gz (a name from `qova backup list`, or an absolute\n"
      "path). DESTRUCTIVE: overwrites config + site files and drops/recreates the\n"
      "restored databases. A pre-restore safety backup is taken automatically.\n"
      "Database restore needs the stack running. Requires --force.",
      [&g, f](const std::vector<std::string>& args) -> Status {
        std::cout << "Restoring (a pre-restore safety backup is taken first)\u2026\n" << std::flush;
        auto report = newClient(g).Restore(args[0], !f->noConfig, !f->noSites, !f->noDb, true);
        if (!report) return fail(report.error());
        if (!report->preBackup.empty()) std::cout << fmt::format("Safety backup: {}\n", report->preBackup);
        std::cout << fmt::format("Restored: config={} sites={} databases={}\n", report->config,
                                 listText(report->sites.value_or(std::vector<std::string>{})),
                                 listText(report->databases.value_or(std::vector<std::string>{})));
        return {};
      },
      ArgRule::exact(1));
  cmds.flagCheck(cmd, [f](const std::vector<std::string>&) -> Status {
    if (!f->force) return fail(ErrorKind::Invalid, "{}", kNotForced);
    return {};
  });
  cmd->add_flag("--no-config", f->noConfig, "do not restore config");
  cmd->add_flag("--no-sites", f->noSites, "do not restore site files");
  cmd->add_flag("--no-db", f->noDb, "do not restore databases");
  cmd->add_flag("--force", f->force, "confirm the destructive restore");
}

}  // namespace

void addBackupCmd(Commands& cmds) {
  CLI::App* group = cmds.add(&cmds.root(), "backup", "Create, list, and schedule backups (config + sites + databases)");
  addBackupNow(cmds, group);
  addBackupList(cmds, group);
  addBackupSchedule(cmds, group);
  addBackupRestore(cmds, group);
}

}  // namespace qova::cli
