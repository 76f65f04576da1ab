// `qova service`: register and control the daemon as an operating-system
// service.
#include <iostream>
#include <memory>

#include "cli/command.h"
#include "cli/daemon.h"

namespace qova::cli {
namespace {

using Call = Status (platform::Service::*)();

// Folds the platform's finer states into three words, so a state in transition reads as its
// nearest settled one: Starting prints "running", while Paused and Continuing both print
// "stopped". The switch has no default, which lets a compiler with switch warnings point here when
// a state is added.
std::string statusString(platform::ServiceState state) {
  using S = platform::ServiceState;
  switch (state) {
    case S::Running:
    case S::Starting:
      return "running";
    case S::Stopped:
    case S::Stopping:
    case S::Pausing:
    case S::Paused:
    case S::Continuing:
      return "stopped";
    case S::Unknown:
      break;
  }
  // Reached for Unknown and for a value outside the listed states, so the function returns a word
  // in either case.
  return "unknown";
}

// One row of the table below. Because call is a pointer to a member function without arguments,
// one handler can serve every row; an action that needs options or a step beforehand, as install
// does, needs its own function.
struct ServiceAction {
  std::string_view word;
  std::string_view shortHelp;
  Call call;
};
// The four action subcommands after install, in their order.
constexpr ServiceAction kActions[] = {
    {"uninstall", "Remove the QOVA Dezuv OS service", &platform::Service::uninstall},
    {"start", "Start the installed service", &platform::Service::Start},
    {"stop", "Stop the installed service", &platform::Service::Stop},
    {"restart", "Restart the installed service", &platform::Service::restart},
};

void newServiceInstallCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  // The option is bound to this string at registration, but the handler reads it after this
  // function has returned. The shared pointer held by the handler keeps the string alive until
  // then.
  auto telemetryWord = std::make_shared<std::string>();
  CLI::App* cmd = cmds.add(group, "install", "Install QOVA Dezuv as an OS service", {},
                           [&g, telemetryWord](const std::vector<std::string>&) -> Status {
                             platform::Paths paths = resolvePaths(g);
                             // Must come before the install, because this is the last point with a
                             // console to ask on. It returns nothing, so a decision that could not
                             // be saved does not stop the install. A decision already stored in
                             // the configuration wins over the word given here.
                             ensureTelemetryDecision(*telemetryWord, paths);
                             Logger log = newLogger(g);
                             auto built = buildService(log, paths);
                             if (!built) return std::unexpected(built.error());
                             if (auto st = built->service->Install(); !st) return st;
                             std::cout << fmt::format("service {}: install ok\n", kServiceName);
                             return {};
                           });
  cmd->add_option("--telemetry", *telemetryWord,
                  "telemetry decision for the headless service: on|off (default off; opt in later with `qova "
                  "telemetry enable`)");
}

// The handler holds its own copy of the row, so it does not depend on the reference passed in.
void serviceActionCmd(Commands& cmds, CLI::App* group, const ServiceAction& action) {
  Globals& g = cmds.globals();
  cmds.add(group, std::string(action.word), std::string(action.shortHelp), {},
           [&g, action](const std::vector<std::string>&) -> Status {
             platform::Paths paths = resolvePaths(g);
             Logger log = newLogger(g);
             auto built = buildService(log, paths);
             if (!built) return std::unexpected(built.error());
             // The outer parentheses are required, since a call binds tighter than the member
             // pointer operator. For the "stop" row this runs Service::Stop on the service just
             // built.
             if (auto st = ((*built->service).*action.call)(); !st) return st;
             std::cout << fmt::format("service {}: {} ok\n", kServiceName, action.word);
             return {};
           });
}

void newServiceStatusCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  cmds.add(group, "status", "Show whether the service is installed and running", {},
           [&g](const std::vector<std::string>&) -> Status {
             platform::Paths paths = resolvePaths(g);
             Logger log = newLogger(g);
             auto built = buildService(log, paths);
             // Joins two failures, building the service and asking its state, into one Result, and
             // touches built->service only when built holds a value. Either error then prints as
             // "not installed" with its message, and the command itself still succeeds.
             Result<platform::ServiceState> state =
                 built ? built->service->State() : Result<platform::ServiceState>(std::unexpected(built.error()));
             if (!state) {
               std::cout << fmt::format("service {}: not installed ({})\n", kServiceName, state.error().message());
             } else {
               std::cout << fmt::format("service {}: {}\n", kServiceName, statusString(*state));
             }
             return {};
           });
}

}  // namespace

// The group comes first because each subcommand is registered under it.
void addServiceCmd(Commands& cmds) {
  CLI::App* group = cmds.add(&cmds.root(), "service", "Install and control the QOVA Dezuv OS service",
                             "Manage QOVA Dezuv as a native OS service (systemd, Windows Service, or\n"
                             "launchd). The installed service runs `qova serve` and starts on boot.");
  newServiceInstallCmd(cmds, group);
  for (const auto& action : kActions) serviceActionCmd(cmds, group, action);
  newServiceStatusCmd(cmds, group);
}

}  // namespace qova::cli
