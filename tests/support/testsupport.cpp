#include "testsupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <ctime>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/owned_children_posix.h"

namespace qova::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qova-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

int kernelPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Claims a port for this test run across every test process: the kernel may
// hand the same free port to two tests that run side by side before either
// has bound it. A claim older than ten minutes has outlived its test. Ports
// belong to the machine, so the folder is a fixed one, whatever TMPDIR a test
// sets for the code it checks.
bool claim(int port) {
  static const std::filesystem::path dir = "/tmp/qova-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path file = dir / std::to_string(port);
  int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && ::time(nullptr) - st.st_mtime > 600) {
    ::utime(file.c_str(), nullptr);
    return true;
  }
  return false;
}

}  // namespace

int freePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = kernelPort();
    if (claim(port)) return port;
  }
  return kernelPort();
}

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

bool isRoot() { return ::geteuid() == 0; }

std::string missingProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? "" : name + " is not installed";
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  p += ":/usr/sbin:/sbin";
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return "";
  }
  return name + " is not installed";
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string shell(const std::string& command, int* status) {
  // Not popen: a test that runs a supervisor in-process also runs its orphan
  // reaper, which takes the exit status of any child it does not know of.
  // The shell is registered as owned before the reaper can see it, so its
  // status is always ours to read.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = -1;
  {
    auto owned = platform::posix::lockOwnedChildren();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) platform::posix::ownChildLocked(pid);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw std::runtime_error("fork failed");
  }
  std::string out;
  std::array<char, 4096> buf{};
  ssize_t n;
  while ((n = ::read(fds[0], buf.data(), buf.size())) != 0) {
    if (n > 0) {
      out.append(buf.data(), static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int ws = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &ws, 0)) < 0 && errno == EINTR) {
  }
  {
    auto owned = platform::posix::lockOwnedChildren();
    platform::posix::releaseChildLocked(pid);
  }
  if (status) *status = got == pid && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return out;
}

Reply fetch(int port, const std::string& host, const std::string& path) {
  std::string out = shell("curl -s --path-as-is -H 'Host: " + host +
                          "' -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(port) + path + "'");
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {out, ""};
  return {out.substr(nl + 1), out.substr(0, nl)};
}

Squatter::Squatter(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
}

Squatter::~Squatter() { ::close(fd_); }

std::filesystem::path buildDir() {
  const char* dir = std::getenv("QOVA_BUILD_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

}  // namespace qova::testing
