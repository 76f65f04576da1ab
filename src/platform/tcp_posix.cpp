/*
 * Blocking TCP streams over POSIX sockets, with time-outs left to the kernel through socket
 * options. Listening and dialling both resolve the address with lookup, try the results in order
 * until one works, and hand the descriptor to an object that closes it when destroyed. An fd_ of
 * -1 marks an object that owns nothing. Failures come back as values, and an expired read, write
 * or connect has the kind Timeout.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/address.h"
#include "platform/tcp.h"

namespace qova::platform {

namespace {

// Splits off whole seconds because tv_usec must stay below one million: 1500 ms gives 1 s and
// 500000 us. A limit of zero means no time-out to the socket options.
timeval toTimeval(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return tv;
}

// getaddrinfo for a numeric or named host and a numeric port.
Result<addrinfo*> lookup(const std::string& hostPort, bool passive) {
  auto parts = splitHostPort(hostPort);
  if (!parts) return std::unexpected(parts.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With an empty host, AI_PASSIVE yields the wildcard address for listening; without it the
  // result is loopback.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(parts->host.empty() ? nullptr : parts->host.c_str(), parts->port.c_str(), &hints, &list);
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? sysError("lookup", errno).message() : ::gai_strerror(gai);
    return fail(ErrorKind::Unavailable, "lookup {}: {}", parts->host, toLower(why));
  }
  // The caller owns the list and must release it with freeaddrinfo.
  return list;
}

}  // namespace

// Closes the descriptor held so far before taking over the other one; the self check keeps an
// object from closing its own.
TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

void TcpConn::setTimeout(std::chrono::milliseconds limit) {
  timeval tv = toTimeval(limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Returns as soon as some bytes arrive, so the count may be less than size; 0 means the peer has
// ended its stream.
Result<size_t> TcpConn::read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ErrorKind::Timeout, "read: i/o timeout");
    return std::unexpected(sysError("read", errno));
  }
}

// send may take only part of the data, so the loop drops what was sent and goes on. The time-out
// applies to each send, not to the whole, and after an error a part may already be out.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
Status TcpConn::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ErrorKind::Timeout, "write: i/o timeout");
      return std::unexpected(sysError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void TcpConn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<TcpListener> TcpListener::listen(const std::string& hostPort) {
  auto list = lookup(hostPort, true);
  if (!list) return wrap(list.error(), "listen tcp {}", hostPort);
  int err = EADDRNOTAVAIL;
  int fd = -1;
  for (const addrinfo* ai = *list; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) break;
    // Saved before close, which may change errno; the last address's failure is the one reported.
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(*list);
  if (fd < 0) return std::unexpected(Error::wrap(fmt::format("listen tcp {}", hostPort), sysError("bind", err)));
  return TcpListener(fd);
}

Result<TcpConn> TcpListener::accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpConn(fd);
    // A client that left before it was accepted is no fault of the listener, so wait for the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(sysError("accept", errno));
  }
}

// Asks the socket itself, so after listening on port 0 this gives the port the system chose.
int TcpListener::port() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return 0;
}

Result<TcpConn> dialTcpConn(const std::string& hostPort, std::chrono::milliseconds timeout) {
  auto list = lookup(hostPort, false);
  if (!list) return wrap(list.error(), "dial tcp {}", hostPort);
  int err = ECONNREFUSED;
  int fd = -1;
  timeval tv = toTimeval(timeout);
  // Each address gets the full time-out, so a host with three silent addresses can take three
  // times as long.
  for (const addrinfo* ai = *list; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // A blocking connect gives up after the send time-out.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(*list);
  if (fd < 0) {
    // A connect stopped by SO_SNDTIMEO reports EINPROGRESS, which here means the time ran out.
    if (err == EINPROGRESS || err == EAGAIN) return fail(ErrorKind::Timeout, "dial tcp {}: i/o timeout", hostPort);
    return std::unexpected(
        Error::wrap(fmt::format("dial tcp {}", hostPort), sysError("connect", err), ErrorKind::Unavailable));
  }
  TcpConn conn(fd);
  conn.setTimeout(timeout);
  return conn;
}

}  // namespace qova::platform
