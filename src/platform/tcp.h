// Plain blocking TCP streams for the small servers the program runs itself
// (the mail catcher): a loopback listener, accepted and dialled connections
// with a time-out on every read and write. Broken pipes never raise a
// signal: a peer that went away is an error of the write.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::platform {

// One connection. Reads and writes wait at most the time-out set.
class TcpConn {
 public:
  TcpConn() = default;
  explicit TcpConn(int fd) : fd_(fd) {}
  TcpConn(TcpConn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpConn& operator=(TcpConn&& other) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn();

  // Bounds each later read and write.
  void setTimeout(std::chrono::milliseconds limit);
  // Up to `size` bytes; 0 at the end of the stream. Timeout on a silent peer.
  Result<size_t> read(char* buf, size_t size);
  Status writeAll(std::string_view data);
  // No more writes: the peer reads the end of the stream.
  void shutdownWrite();

 private:
  int fd_ = -1;
};

// A listening socket on one "host:port" address.
class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpListener& operator=(TcpListener&&) = delete;
  TcpListener(const TcpListener&) = delete;
  ~TcpListener();

  // Binds and listens. Errors: "listen tcp <addr>: <why>".
  static Result<TcpListener> listen(const std::string& hostPort);
  // The next connection; waits for one.
  Result<TcpConn> accept();
  // The port actually bound (the kernel's choice for port 0).
  int port() const;

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Connects to "host:port" within `timeout`. Errors as dialTcp's.
Result<TcpConn> dialTcpConn(const std::string& hostPort, std::chrono::milliseconds timeout);

}  // namespace qova::platform
