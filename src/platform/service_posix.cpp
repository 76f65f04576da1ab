// The service facility on Linux: a systemd unit file and `systemctl`, and a
// host that waits for SIGINT/SIGTERM with the signals blocked (no work is
// done in a signal handler).
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/context.h"
#include "base/file.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/service.h"

namespace qova::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultUnitDir = "/etc/systemd/system";
constexpr std::string_view kDefaultSystemctl = "systemctl";
// systemctl waits for start and stop jobs itself; these bound a hung manager.
constexpr auto kSystemctlLimit = std::chrono::minutes(3);

struct Systemd {
  fs::path unitFile;
  std::string systemctl;
  std::string unit;  // "<name>.service"
};

Systemd systemdOf(const ServiceDefinition& def, const ServiceOptions& options) {
  std::string dir = options.unitDir.empty() ? std::string(kDefaultUnitDir) : options.unitDir;
  std::string unit = def.Name + ".service";
  return {fs::path(dir) / unit, options.systemctl.empty() ? std::string(kDefaultSystemctl) : options.systemctl, unit};
}

// Runs systemctl with the arguments; a non-zero exit is an error carrying
// its output ("systemctl start qova.service: exit status 1: <output>").
Result<std::string> systemctl(const Systemd& sd, std::vector<std::string> args, bool allowFailure = false) {
  std::string what = fmt::format("systemctl {}", join(args, " "));
  Context ctx = Context::background().withTimeout(kSystemctlLimit);
  auto res = run(ctx, Command{.program = sd.systemctl, .args = std::move(args)});
  ctx.cancel();
  if (!res) return wrap(res.error(), "{}", what);
  std::string out(trimSpace(res->output));
  if (!res->status.success() && !allowFailure) {
    std::string text = exitText(res->status);
    if (!out.empty()) text += ": " + out;
    return fail(ErrorKind::Unavailable, "{}: {}", what, text);
  }
  return out;
}

bool installed(const Systemd& sd) {
  std::error_code ec;
  return fs::exists(sd.unitFile, ec);
}

ServiceState stateOf(std::string_view word) {
  static const std::pair<std::string_view, ServiceState> kStates[] = {
      {"active", ServiceState::Running},      {"reloading", ServiceState::Running},
      {"activating", ServiceState::Starting}, {"deactivating", ServiceState::Stopping},
      {"inactive", ServiceState::Stopped},    {"failed", ServiceState::Stopped},
      {"maintenance", ServiceState::Stopped},
  };
  for (const auto& [name, state] : kStates) {
    if (word == name) return state;
  }
  return ServiceState::Unknown;
}

}  // namespace

Status Service::Install() {
  Systemd sd = systemdOf(def_, options_);
  if (installed(sd)) return fail(ErrorKind::Exists, "{}", serviceExistsText(def_.Name));
  std::error_code ec;
  fs::create_directories(sd.unitFile.parent_path(), ec);
  if (ec) return std::unexpected(sysError(fmt::format("mkdir {}", sd.unitFile.parent_path().string()), ec.value()));
  if (auto st = writeFileAtomic(sd.unitFile, systemdUnit(def_), {.mode = 0644, .durable = true}); !st) return st;
  auto undo = [&](Error err) -> Status {
    fs::remove(sd.unitFile, ec);
    (void)systemctl(sd, {"daemon-reload"}, true);
    return std::unexpected(std::move(err));
  };
  if (auto out = systemctl(sd, {"daemon-reload"}); !out) return undo(out.error());
  if (auto out = systemctl(sd, {"enable", sd.unit}); !out) return undo(out.error());
  return {};
}

Status Service::uninstall() {
  Systemd sd = systemdOf(def_, options_);
  if (!installed(sd)) return fail(ErrorKind::NotFound, "{}", serviceNotInstalledText(def_.Name));
  if (auto out = systemctl(sd, {"disable", sd.unit}); !out) return std::unexpected(out.error());
  std::error_code ec;
  fs::remove(sd.unitFile, ec);
  if (ec) return std::unexpected(sysError(fmt::format("remove {}", sd.unitFile.string()), ec.value()));
  if (auto out = systemctl(sd, {"daemon-reload"}); !out) return std::unexpected(out.error());
  return {};
}

Status Service::Start() {
  Systemd sd = systemdOf(def_, options_);
  if (!installed(sd)) return fail(ErrorKind::NotFound, "{}", serviceNotInstalledText(def_.Name));
  if (auto out = systemctl(sd, {"start", sd.unit}); !out) return std::unexpected(out.error());
  return {};
}

Status Service::Stop() {
  Systemd sd = systemdOf(def_, options_);
  if (!installed(sd)) return fail(ErrorKind::NotFound, "{}", serviceNotInstalledText(def_.Name));
  // `systemctl stop` returns once the unit has stopped.
  if (auto out = systemctl(sd, {"stop", sd.unit}); !out) return std::unexpected(out.error());
  return {};
}

Result<ServiceState> Service::State() {
  Systemd sd = systemdOf(def_, options_);
  if (!installed(sd)) return fail(ErrorKind::NotFound, "{}", kServiceNotInstalled);
  // is-active exits non-zero for every state but active; its word counts.
  auto out = systemctl(sd, {"is-active", sd.unit}, true);
  if (!out) return std::unexpected(out.error());
  return stateOf(*out);
}

Status Service::Run(ServiceProgram& program) {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigset_t previous;
  if (int rc = pthread_sigmask(SIG_BLOCK, &wanted, &previous); rc != 0) {
    return std::unexpected(sysError("block signals", rc));
  }

  // A peer that hangs up on a socket must not end the program; children
  // get the default disposition back when they start.
  ::signal(SIGPIPE, SIG_IGN);

  // The host sleeps until a stop signal arrives or the program's work ends
  // on its own (which rings `ended`); nothing wakes it meanwhile.
  int ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int signals = ::signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK);
  Status started =
      ended < 0 || signals < 0 ? std::unexpected(sysError("wait for stop signals", errno)) : program.Start([ended] {
        uint64_t one = 1;
        (void)!::write(ended, &one, sizeof one);
      });
  if (started) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {ended, POLLIN, 0}};
    while (fds[0].revents == 0 && fds[1].revents == 0) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    }
  }
  Status result = started ? program.Stop() : started;

  // A second interrupt during the stop stays pending; take it so that
  // unblocking does not end the process with it.
  timespec none{0, 0};
  while (sigtimedwait(&wanted, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Closed only now: the program's exit hook may still ring `ended` during Stop.
  if (signals >= 0) ::close(signals);
  if (ended >= 0) ::close(ended);
  return result;
}

}  // namespace qova::platform
