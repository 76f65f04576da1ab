#include "pebble_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tlscert/tlscert.h"

extern char** environ;

namespace qova::tlscert::testing {

namespace {

using qova::testing::freePort;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::writeText;

pid_t spawn(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& extraEnv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : extraEnv) envStore.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool portOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

Pebble::Pebble(int httpPort, int nonceReject) {
  auto d = dir_.path().string();
  int status = 0;
  // A CA of the test's own and pebble's TLS certificate signed by it.
  shell(fmt::format(
            "cd {0} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca "
            "-keyout ca.key -out ca.pem 2>/dev/null && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout key.pem -out "
            "req.pem 2>/dev/null && "
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
            "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out "
            "cert.pem 2>/dev/null",
            d),
        &status);
  if (status != 0) {
    failure_ = "openssl could not make pebble's certificate";
    return;
  }
  acmePort_ = freePort();
  mgmtPort_ = freePort();
  dnsPort_ = freePort();
  challMgmtPort_ = freePort();
  writeText(dir_ / "pebble.json",
            fmt::format(R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
  "certificate": "{}/cert.pem", "privateKey": "{}/key.pem", "httpPort": {}, "tlsPort": {},
  "ocspResponderURL": "", "externalAccountBindingRequired": false}}}})",
                        acmePort_, mgmtPort_, d, d, httpPort, freePort()));
  chall_ = spawn({"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
                  fmt::format("127.0.0.1:{}", dnsPort_), "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                  fmt::format("127.0.0.1:{}", challMgmtPort_)},
                 d + "/challtestsrv.log", {});
  pebble_ = spawn({"pebble", "-config", d + "/pebble.json", "-dnsserver", fmt::format("127.0.0.1:{}", dnsPort_)},
                  d + "/pebble.log", {"PEBBLE_VA_NOSLEEP=1", fmt::format("PEBBLE_WFE_NONCEREJECT={}", nonceReject)});
  // A loaded machine starts both slowly; the DNS server (its TCP side) must
  // answer too before pebble validates anything through it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(portOpen(acmePort_) && portOpen(mgmtPort_) && portOpen(challMgmtPort_) && portOpen(dnsPort_))) {
    if (std::chrono::steady_clock::now() > deadline) {
      failure_ = "pebble did not start: " + log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Pebble::~Pebble() {
  stop(pebble_);
  stop(chall_);
  unsetenv(std::string(kTestDirectoryEnv).c_str());
  unsetenv(std::string(kTestCABundleEnv).c_str());
}

std::string Pebble::directory() const { return fmt::format("https://127.0.0.1:{}/dir", acmePort_); }

void Pebble::use() const {
  setenv(std::string(kTestDirectoryEnv).c_str(), directory().c_str(), 1);
  setenv(std::string(kTestCABundleEnv).c_str(), caBundle().c_str(), 1);
}

std::string Pebble::issuingRoot() const {
  return shell(fmt::format("curl -fsS --cacert {} https://127.0.0.1:{}/roots/0", caBundle(), mgmtPort_));
}

void Pebble::setTxt(const std::string& host, const std::string& value) const {
  std::string fqdn = host.ends_with('.') ? host : host + ".";
  if (value.empty()) {
    shell(fmt::format("curl -fsS -d '{{\"host\":\"{}\"}}' http://127.0.0.1:{}/clear-txt", fqdn, challMgmtPort_));
  } else {
    shell(fmt::format("curl -fsS -d '{{\"host\":\"{}\",\"value\":\"{}\"}}' http://127.0.0.1:{}/set-txt", fqdn, value,
                      challMgmtPort_));
  }
}

std::string Pebble::log() const { return readText(dir_ / "pebble.log"); }

int Pebble::orders() const {
  std::string text = log();
  int n = 0;
  for (size_t at = text.find("POST /order-plz"); at != std::string::npos; at = text.find("POST /order-plz", at + 1))
    ++n;
  return n;
}

}  // namespace qova::tlscert::testing
