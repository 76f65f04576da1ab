// The service facility on Windows: the service control manager registers,
// controls and hosts the daemon; started from a console the host runs it in
// the foreground until Ctrl+C.
#include "platform/windows_util.h"

#include <chrono>
#include <thread>

#include "platform/service.h"
#include "platform/windows_forms.h"

namespace qova::platform {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kStopWait = std::chrono::minutes(2);

using win::widen;

// The default argument is evaluated at each call, so it reads the error of the Windows call just
// before. Where another call may come in between, save the code first and pass it in, as
// open_service does.
Error win_error(std::string_view what, DWORD code = GetLastError()) { return win::win_error(what, code); }

// Owns one manager or service handle and closes it at the end of the scope. Functions fill the
// caller's Handle by reference, so each handle is closed once, the service before the manager
// where both are declared.
struct Handle {
  SC_HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
};

Result<SC_HANDLE> manager(Handle& out) {
  out.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!out.h) return std::unexpected(win_error("open service manager"));
  return out.h;
}

// Opens the named service; a missing one is "service <name> is not installed".
Status open_service(const ServiceDefinition& def, Handle& scm, Handle& svc) {
  if (auto m = manager(scm); !m) return std::unexpected(m.error());
  svc.h = OpenServiceW(scm.h, widen(def.Name).c_str(), SERVICE_ALL_ACCESS);
  if (!svc.h) {
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
      return fail(ErrorKind::NotFound, "{}", serviceNotInstalledText(def.Name));
    }
    return std::unexpected(win_error("open service", code));
  }
  return {};
}

Result<DWORD> current_state(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc, &st)) return std::unexpected(win_error("query service"));
  return st.dwCurrentState;
}

// Queries every 100 ms for up to two minutes, roughly 1200 times at most. The steady clock keeps
// that limit right when the system time is changed. A failed query ends the wait at once.
Status waitFor(SC_HANDLE svc, DWORD wanted) {
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = current_state(svc);
    if (!state) return std::unexpected(state.error());
    if (*state == wanted) return {};
    std::this_thread::sleep_for(kPoll);
  }
  return fail(ErrorKind::Timeout, "service did not reach the wanted state in time");
}

// The state the hosted program and the control handler share.
struct Hosted {
  ServiceProgram* program = nullptr;
  std::wstring name;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  HANDLE stop_event = nullptr;
  // Written before SERVICE_STOPPED is reported and read by Run() after the dispatcher returns.
  Status result;
};
// Global because Windows passes no pointer of ours to service_main or console_handler, so a
// process hosts one program at a time. Run() fills it before either can be called.
Hosted g_hosted;

// Controls are accepted in the running state only, so a stop request is not delivered while the
// program is still starting. SERVICE_START_PENDING gives controls 0 and a hint of 30000 ms;
// SERVICE_RUNNING gives stop and shutdown and a hint of 0.
void report(DWORD state, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = exit_code;
  st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 30000;
  SetServiceStatus(g_hosted.status_handle, &st);
}

// Runs on the dispatcher's thread, which must not be held up, so it only reports and sets the
// event; service_main waits on that event and makes the slow Stop() call. An interrogate request
// needs no new report.
DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    SetEvent(g_hosted.stop_event);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_hosted.status_handle = RegisterServiceCtrlHandlerExW(g_hosted.name.c_str(), control_handler, nullptr);
  if (!g_hosted.status_handle) return;
  report(SERVICE_START_PENDING);
  Status started = g_hosted.program->Start([] { SetEvent(g_hosted.stop_event); });
  if (started) {
    report(SERVICE_RUNNING);
    WaitForSingleObject(g_hosted.stop_event, INFINITE);
    report(SERVICE_STOP_PENDING);
    g_hosted.result = g_hosted.program->Stop();
  } else {
    g_hosted.result = started;
  }
  // A program that failed makes the service fail instead of looking stopped
  // on purpose.
  report(SERVICE_STOPPED, g_hosted.result ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

// Returning TRUE for Ctrl+C keeps the default handler from ending the process, so Run() can wake
// and call program.Stop().
BOOL WINAPI console_handler(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    SetEvent(g_hosted.stop_event);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

Status Service::Install() {
  Handle scm;
  if (auto m = manager(scm); !m) return std::unexpected(m.error());
  std::vector<std::string> argv = {def_.executable};
  argv.insert(argv.end(), def_.arguments.begin(), def_.arguments.end());
  std::wstring command = widen(windowsCommandLine(argv));
  Handle svc;
  // Registers the service to start at boot but does not start it now. The null account name means
  // LocalSystem.
  svc.h = CreateServiceW(scm.h, widen(def_.Name).c_str(), widen(def_.displayName).c_str(), SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                         nullptr, nullptr, nullptr, nullptr);
  if (!svc.h) {
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_EXISTS) return fail(ErrorKind::Exists, "{}", serviceExistsText(def_.Name));
    return std::unexpected(win_error("create service", code));
  }
  std::wstring description = widen(def_.Description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc)) {
    // The error is taken before DeleteService can overwrite it. Removing the new entry lets a
    // later Install() begin afresh instead of meeting ERROR_SERVICE_EXISTS.
    Error err = win_error("set service description");
    DeleteService(svc.h);
    return std::unexpected(err);
  }
  return {};
}

Status Service::Uninstall() {
  Handle scm, svc;
  if (auto st = open_service(def_, scm, svc); !st) return st;
  // This marks the entry for deletion; Windows removes it once the service has stopped and its
  // last open handle is closed.
  if (!DeleteService(svc.h)) return std::unexpected(win_error("delete service"));
  return {};
}

Status Service::Start() {
  Handle scm, svc;
  if (auto st = open_service(def_, scm, svc); !st) return st;
  // Does not wait for SERVICE_RUNNING, so State() may answer Starting right afterwards.
  if (!StartServiceW(svc.h, 0, nullptr)) return std::unexpected(win_error("start service"));
  return {};
}

Status Service::Stop() {
  Handle scm, svc;
  if (auto st = open_service(def_, scm, svc); !st) return st;
  SERVICE_STATUS status{};
  if (!ControlService(svc.h, SERVICE_CONTROL_STOP, &status)) return std::unexpected(win_error("stop service"));
  return waitFor(svc.h, SERVICE_STOPPED);
}

Result<ServiceState> Service::State() {
  Handle scm, svc;
  if (auto st = open_service(def_, scm, svc); !st) {
    if (st.error().kind() == ErrorKind::NotFound) return fail(ErrorKind::NotFound, "{}", kServiceNotInstalled);
    return std::unexpected(st.error());
  }
  auto state = current_state(svc.h);
  if (!state) return std::unexpected(state.error());
  switch (*state) {
    case SERVICE_RUNNING:
      return ServiceState::Running;
    case SERVICE_START_PENDING:
      return ServiceState::Starting;
    case SERVICE_STOPPED:
      return ServiceState::Stopped;
    case SERVICE_STOP_PENDING:
      return ServiceState::Stopping;
    case SERVICE_PAUSE_PENDING:
      return ServiceState::Pausing;
    case SERVICE_PAUSED:
      return ServiceState::Paused;
    case SERVICE_CONTINUE_PENDING:
      return ServiceState::Continuing;
  }
  return ServiceState::Unknown;
}

Status Service::Run(ServiceProgram& program) {
  g_hosted.program = &program;
  g_hosted.name = widen(def_.Name);
  // Manual reset and not set at first: a stop that arrives before the wait begins is kept, and the
  // wait then returns at once.
  g_hosted.stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_hosted.stop_event) return std::unexpected(win_error("create event"));

  SERVICE_TABLE_ENTRYW table[] = {{g_hosted.name.data(), service_main}, {nullptr, nullptr}};
  // Blocks while the service runs and returns true after it has stopped. In a process that the
  // service manager did not start, it fails with the connect error tested below, which is how a
  // console start is recognised.
  if (StartServiceCtrlDispatcherW(table)) return g_hosted.result;
  if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    return std::unexpected(win_error("start service dispatcher"));
  }

  // Started from a console: run in the foreground until Ctrl+C or until the
  // program ends by itself.
  SetConsoleCtrlHandler(console_handler, TRUE);
  Status started = program.Start([] { SetEvent(g_hosted.stop_event); });
  Status result = started;
  if (started) {
    WaitForSingleObject(g_hosted.stop_event, INFINITE);
    result = program.Stop();
  }
  // The handler is removed before the event is closed, so a late Ctrl+C does not set a closed
  // handle.
  SetConsoleCtrlHandler(console_handler, FALSE);
  CloseHandle(g_hosted.stop_event);
  return result;
}

}  // namespace qova::platform
