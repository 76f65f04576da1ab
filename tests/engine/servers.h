// Running the real servers against a rendered tree: the folders the render
// plan would create, a self-signed certificate, and child processes that the
// test stops again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/layout.h"
#include "testsupport.h"

extern char** environ;

namespace qova::engine::testing {

// The folders the render plan creates before the servers start, with the
// log folder writable by the servers' account.
inline void prepareDirs(const Layout& l) {
  namespace fs = std::filesystem;
  for (const auto& d :
       {l.NginxPrefix() + "/temp", l.NginxPrefix() + "/logs", l.LogDir, l.ApacheRuntimeDir, l.CertsDir}) {
    fs::create_directories(d);
  }
  if (::qova::testing::isRoot()) ::qova::testing::shell("chown www-data:www-data '" + l.LogDir + "'");
}

// A self-signed certificate and key for `site` in the Layout's certs folder.
inline void makeCert(const Layout& l, const std::string& site) {
  int status = 0;
  std::string out = ::qova::testing::shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + site + " -keyout '" +
          l.CertsDir + "/" + site + ".key' -out '" + l.CertsDir + "/" + site + ".crt' 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
}

// Runs a check command; returns its output and sets ok.
inline std::string check(const std::string& command, bool* ok) {
  int status = 0;
  std::string out = ::qova::testing::shell(command + " 2>&1", &status);
  *ok = status == 0;
  return out;
}

inline bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A server in the foreground, stopped (SIGTERM, then reaped) on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Readiness wait (not an assertion on speed): up to 20 s for the port.
  bool waitPort(int port) const {
    for (int i = 0; i < 400; ++i) {
      if (portOpen(port)) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace qova::engine::testing
