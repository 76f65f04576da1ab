// The operating system's service manager: register the daemon as a service
// that starts with the machine, remove it, start, stop and restart it, ask
// for its state, and host the running program (start and stop hooks) either
// under the manager or in the foreground until an interrupt. On Linux the
// manager is systemd (a unit file plus `systemctl`); on Windows the service
// control manager.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qova::platform {

// What a service is registered as.
struct ServiceDefinition {
  std::string Name;         // service name ("qova"); the unit is <Name>.service
  std::string displayName;  // shown by the manager's tools
  std::string Description;
  std::string executable;  // full path of the program to run
  std::vector<std::string> arguments;
  // Working folder of the service; empty leaves the manager's default. Set
  // when an argument is a relative path that must keep meaning what it
  // meant where the service was installed.
  std::string workingDirectory;
  // Open files the service may hold (the hard limit; the soft one stays the
  // manager's usual 1,024, which the program may raise up to this and hands
  // back to its children). 0 leaves the manager's defaults.
  size_t openFiles = 0;
};

enum class ServiceState { Unknown, Running, Starting, Stopped, Stopping, Pausing, Paused, Continuing };

// The service's own words for the manager's failures.
std::string serviceExistsText(std::string_view name);        // "service qova already exists"
std::string serviceNotInstalledText(std::string_view name);  // "service qova is not installed"
inline constexpr std::string_view kServiceNotInstalled = "the service is not installed";

// The program a service host runs.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  // The start hook: starts the program's work on a task of its own and
  // returns at once. `onExit` is to be called once, from any thread, when
  // that work has ended (by itself or because Stop asked it to).
  virtual Status Start(std::function<void()> onExit) = 0;
  // The stop hook: asks the work to end, waits until it has ended and
  // returns its result. Called exactly once after Start.
  virtual Status Stop() = 0;
};

// Where the POSIX implementation finds systemd; tests point both elsewhere.
struct ServiceOptions {
  std::string unitDir;    // empty: /etc/systemd/system
  std::string systemctl;  // empty: "systemctl" on the search path
};

class Service {
 public:
  explicit Service(ServiceDefinition def, ServiceOptions options = {});

  const ServiceDefinition& definition() const { return def_; }

  // Registers the service with automatic start at boot. Fails with
  // "service <name> already exists" when it is registered already; on any
  // failure nothing stays registered.
  Status Install();
  // Removes the registration (stopping nothing that runs). Fails with
  // "service <name> is not installed" when there is none.
  Status uninstall();
  Status Start();
  // Returns once the manager reports the service stopped.
  Status Stop();
  // Stop, wait until stopped, start.
  Status restart();
  // The manager's view of the service; "the service is not installed" when
  // it is not registered.
  Result<ServiceState> State();

  // Hosts the program: calls its start hook, then waits until an interrupt
  // or termination request (Ctrl+C, SIGTERM, the manager's stop) arrives or
  // the program's work ends by itself, then calls the stop hook and returns
  // its result. A program that failed by itself so ends the host with its
  // error (the foreground command fails, the manager marks the service
  // failed) instead of lingering as if it were running.
  // POSIX: interrupt and termination signals are blocked in the calling
  // thread before the start hook runs, so every thread the program starts
  // inherits the mask and the host alone receives them; REQUIRES: Run is
  // called before the program starts any other thread. SIGPIPE is ignored
  // from then on (a client that hangs up must not end the program).
  Status Run(ServiceProgram& program);

 private:
  ServiceDefinition def_;
  ServiceOptions options_;
};

// The systemd unit text of a definition: the display name and description,
// ExecStart with every word quoted for systemd, LimitNOFILE=1024:<openFiles>
// when openFiles is set, KillMode=mixed (the main process alone gets the
// stop signal, so the daemon stops its stack in order before the rest of
// the group is killed), start at boot through multi-user.target.
std::string systemdUnit(const ServiceDefinition& def);

// One word of a systemd command line: double-quoted with backslash escapes,
// "%" doubled and "$" doubled, so the word reaches the program unchanged.
std::string systemdQuote(std::string_view word);

}  // namespace qova::platform
