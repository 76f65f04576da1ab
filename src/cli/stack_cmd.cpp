// The stack commands: status, up, down, reload, profile and tune. Each is
// one or two requests to the local daemon and a fixed text.
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cli/apiclient.h"

namespace qova::cli {
// One client serves both the start and the status print that follows it.
void addUpCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  cmds.add(&cmds.root(), "up", "Install (if needed) and start the whole stack", {},
           [&g](const std::vector<std::string>&) -> Status {
             auto c = newClient(g);
             // endl is used for its flush: Up can block for a long time, and without the flush
             // this line could sit in the buffer until the wait is over.
             std::cout << "Bringing the stack up (first run may download components)\u2026" << std::endl;
             // A failed start returns here, so no status table follows the error.
             if (auto ok = c.Up(); !ok) return ok;
             std::cout << '\n';
             // The result of the status print becomes the result of the command. If the start
             // succeeds but reading the status fails, "up" reports that failure.
             return printStatus(std::cout, c);
           });
}

// Sends a single request and needs no client afterwards, so it uses a temporary one.
void addDownCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  cmds.add(&cmds.root(), "down", "Stop the whole stack", {}, [&g](const std::vector<std::string>&) -> Status {
    // The confirmation depends on the daemon's answer: an error is returned unchanged and
    // "stopped" is not printed.
    if (auto ok = newClient(g).Down(); !ok) return ok;
    std::cout << "Dezuv stopped.\n";
    return {};
  });
}

// Shaped like addDownCmd. The work of writing configs and reloading happens behind the request;
// this side only reports how it ended.
void addReloadCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  cmds.add(&cmds.root(), "reload", "Regenerate configs and reload the running stack", {},
           [&g](const std::vector<std::string>&) -> Status {
             if (auto ok = newClient(g).Reload(); !ok) return ok;
             std::cout << "Dezuv reloaded.\n";
             return {};
           });
}

void addStatusCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  // Written by the flag during parsing and read by the handler after this function has returned,
  // hence the shared pointer.
  auto asJson = std::make_shared<bool>(false);
  CLI::App* cmd = cmds.add(&cmds.root(), "status", "Show stack and component status", {},
                           [&g, asJson](const std::vector<std::string>&) -> Status {
                             auto c = newClient(g);
                             // The text form goes through printStatus, which "up" also uses, so a
                             // change there shows in both commands. The JSON form fetches the
                             // status itself and prints the encoded answer with no text around it.
                             if (!*asJson) return printStatus(std::cout, c);
                             auto s = c.Status();
                             if (!s) return fail(s.error());
                             return printJSON(std::cout, wire::encode(*s, wire::Form::Client));
                           });
  cmd->add_flag("--json", *asJson, std::string(kJsonHelp));
}

// One command both reads and sets, and the number of arguments decides which. The rule of at most
// one argument means the handler has to tell apart only none and one.
void addProfileCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  cmds.add(
      &cmds.root(), "profile [dev|prod]", "Show or set the deployment profile",
      "With no argument, prints the current profile. With dev or prod, switches\n"
      "it. dev favors localhost + relaxed errors for development; prod favors\n"
      "public binds, ACME, and hardened defaults for production.",
      [&g](const std::vector<std::string>& args) -> Status {
        auto c = newClient(g);
        // Without an argument nothing is changed: the profile is read from the general status
        // answer.
        if (args.empty()) {
          auto s = c.Status();
          if (!s) return fail(s.error());
          std::cout << "Profile: " << s->profile << '\n';
          return {};
        }
        // Sent as typed: the daemon names the allowed profiles.
        if (auto ok = c.SetProfile(args[0]); !ok) return ok;
        // Repeats the word the user typed, once the daemon has accepted it; the profile is not
        // read back.
        std::cout << fmt::format("Profile set to {}.\n", quote(args[0]));
        return {};
      },
      ArgRule::atMost(1));
}

// Only asks and prints. The figures come ready from the daemon and nothing is calculated here, so
// a change to the tuning itself does not belong in this function.
void addTuneCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  cmds.add(&cmds.root(), "tune", "Show the resource-aware tuning QOVA applies to the stack",
           "Print detected CPU/RAM and the nginx/php-fpm/PostgreSQL tuning QOVA\n"
           "computes for the current profile. These values are applied to the\n"
           "generated configs on `qova up`.",
           [&g](const std::vector<std::string>&) -> Status {
             auto t = newClient(g).Tune();
             if (!t) return fail(t.error());
             // Both references point into the answer t, so they are valid only while t is alive,
             // which here is the rest of the handler.
             const auto& res = t->resources;
             const auto& r = t->recommendation;
             // The number columns are aligned by spaces inside the texts, so a new line has to be
             // padded by hand. The php-fpm figures hold for each PHP version, not for all of them
             // together.
             std::cout << fmt::format("Host:    {} CPU, {} MB RAM\n", res.CPUs, res.TotalRAMMB)
                       << fmt::format("Profile: {}\n\n", r.Profile) << "nginx:\n"
                       << fmt::format("  worker_processes    {}\n", r.NginxWorkerProcesses)
                       << fmt::format("  worker_connections  {}\n", r.NginxWorkerConnections)
                       << "php-fpm (per version):\n"
                       << fmt::format("  pm.max_children     {}\n", r.PHPMaxChildren)
                       << fmt::format("  pm.start_servers    {}\n", r.PHPStartServers)
                       << fmt::format("  pm.min/max_spare    {} / {}\n", r.PHPMinSpare, r.PHPMaxSpare)
                       << "postgresql:\n"
                       << fmt::format("  shared_buffers      {} MB\n", r.PGSharedBuffersMB)
                       << fmt::format("  effective_cache     {} MB\n", r.PGEffectiveCacheMB)
                       << fmt::format("  work_mem            {} MB\n", r.PGWorkMemMB)
                       << fmt::format("  max_connections     {}\n", r.PGMaxConnections);
             return {};
           });
}

}  // namespace qova::cli
