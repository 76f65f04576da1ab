// One ACME issuance (account, order, HTTP-01, finalize, download, pair
// written) against a local pebble, beside `certbot certonly --webroot`
// against the same pebble. Prints each figure with the target; report only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "pebble_fixture.h"
#include "testsupport.h"
#include "tlscert/tlscert.h"

// Times issuances for bench.test one after another with a steady clock: ObtainACME on a new
// account directory, ObtainACME again with the same request, then certbot if it is installed. They
// share one pebble and one webroot, which a Python static server, started as a child process,
// publishes on the port handed to pebble. That server is polled before the first timer starts, so
// its start-up stays out of the first figure.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qova::testing::shell;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
  // A missing pebble means nothing to measure and exits 0; a pebble that is installed but reports
  // a failure exits 1.
  if (!qova::testing::missingProgram("pebble").empty()) {
    std::puts("bench_acme: pebble is not installed; nothing measured");
    return 0;
  }
  int httpPort = qova::testing::freePort();
  qova::tlscert::testing::Pebble pebble(httpPort, 0);
  if (!pebble.failure().empty()) {
    std::printf("bench_acme: %s\n", pebble.failure().c_str());
    return 1;
  }
  pebble.use();
  qova::testing::TempDir d;
  fs::path webroot = d / "webroot";
  fs::create_directories(webroot);

  // The HTTP-01 files are served by a plain static server on pebble's port.
  std::string port = std::to_string(httpPort), root = webroot.string();
  // The entries borrow the buffers of root and port, so both strings must stay alive and
  // unmodified until the spawn. The nullptr marks the end of the list.
  const char* argv[] = {"/usr/bin/python3", "-m",         "http.server", "--bind", "127.0.0.1",
                        "--directory",      root.c_str(), port.c_str(),  nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the server's output and request log to /dev/null, so they do not mix with the printed
  // figures.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t server = -1;
  posix_spawn(&server, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Any HTTP reply counts as up, since curl without -f exits 0 even on an error status. The sleeps
  // bound the wait at about 5 s (250 x 20 ms) plus the time curl itself takes.
  for (int i = 0; i < 250 && shell("curl -s -o /dev/null http://127.0.0.1:" + port + "/ && echo up") != "up\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto [cert, key] = qova::tlscert::Paths((d / "certs").string(), "bench");
  qova::tlscert::ObtainRequest req{.email = "ops@bench.test",
                                   .domains = {"bench.test"},
                                   .webroot = root,
                                   .accountDir = (d / "acme" / "account").string(),
                                   .certFile = cert,
                                   .keyFile = key};
  auto t0 = Clock::now();
  auto st = qova::tlscert::ObtainACME(req);
  double ours = msSince(t0);
  if (!st) std::printf("qova issuance failed: %s\n", st.error().message().c_str());
  std::printf("qova ObtainACME, one issuance (new account key, HTTP-01): %.0f ms  (target <= 500 ms)\n", ours);
  // The request is unchanged, so accountDir now holds what the first run left there; that is the
  // difference between the two figures.
  t0 = Clock::now();
  st = qova::tlscert::ObtainACME(req);
  std::printf("qova ObtainACME, again with the same account:             %.0f ms  (target <= 500 ms)\n", msSince(t0));

  if (!qova::testing::missingProgram("certbot").empty()) {
    std::puts("certbot: not installed (apt-get install certbot for this comparison)");
  } else {
    int status = 0;
    t0 = Clock::now();
    // REQUESTS_CA_BUNDLE lets certbot's Python client accept pebble's certificate. The config,
    // work and log directories lie in the temporary directory, so the system's own certbot state
    // is not used. The time includes starting the shell and Python.
    std::string out = shell(
        fmt::format(
            "REQUESTS_CA_BUNDLE={ca} certbot certonly --non-interactive --agree-tos -m ops@bench.test --no-eff-email "
            "--server {dir} --webroot -w {root} -d bench.test --config-dir {d}/cb/config --work-dir {d}/cb/work "
            "--logs-dir {d}/cb/logs 2>&1",
            fmt::arg("ca", pebble.caBundle()), fmt::arg("dir", pebble.directory()), fmt::arg("root", root),
            fmt::arg("d", d.path().string())),
        &status);
    double cb = msSince(t0);
    if (status != 0) std::printf("certbot failed:\n%s\n", out.c_str());
    std::printf("certbot certonly --webroot, one issuance (same pebble):     %.0f ms  (for comparison)\n", cb);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return 0;
}
