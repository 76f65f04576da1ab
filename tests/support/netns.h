// Network namespaces of a test's own (`ip netns add`), removed when the
// test ends, and a scope that moves the calling thread into one. Programs
// started meanwhile inherit the namespace, so a firewall tool changes only
// the namespace's rules.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include <cerrno>
#include <cstring>
#include "testsupport.h"

namespace qova::testing {

class NetNs {
 public:
  explicit NetNs(std::string name) : name_(std::move(name)) {
    int status = 0;
    shell("ip netns add " + name_ + " 2>&1", &status);
    ok_ = status == 0;
    if (ok_) shell("ip -n " + name_ + " link set lo up");
  }
  ~NetNs() {
    if (ok_) shell("ip netns del " + name_);
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves the calling thread into the namespace; back on destruction.
class InNetNs {
 public:
  explicit InNetNs(const NetNs& ns) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      entered_ = ::setns(fd, CLONE_NEWNET) == 0;
      if (!entered_) error_ = std::strerror(errno);
      ::close(fd);
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~InNetNs() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  InNetNs(const InNetNs&) = delete;
  InNetNs& operator=(const InNetNs&) = delete;
  bool ok() const { return entered_; }
  const std::string& error() const { return error_; }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::string error_;
};

}  // namespace qova::testing
