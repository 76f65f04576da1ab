// The mail catcher that uses these streams is the Linux stand-in; Windows
// runs the catcher from the component manifest instead.
#include "platform/tcp.h"

namespace qova::platform {

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  fd_ = other.fd_;
  other.fd_ = -1;
  return *this;
}
TcpConn::~TcpConn() = default;
void TcpConn::setTimeout(std::chrono::milliseconds) {}
Result<size_t> TcpConn::read(char*, size_t) { return fail(ErrorKind::Unavailable, "read: not supported on windows"); }
Status TcpConn::writeAll(std::string_view) { return fail(ErrorKind::Unavailable, "write: not supported on windows"); }
void TcpConn::shutdownWrite() {}
TcpListener::~TcpListener() = default;
Result<TcpListener> TcpListener::listen(const std::string& hostPort) {
  return fail(ErrorKind::Unavailable, "listen tcp {}: not supported on windows", hostPort);
}
Result<TcpConn> TcpListener::accept() { return fail(ErrorKind::Unavailable, "accept: not supported on windows"); }
int TcpListener::port() const { return 0; }
Result<TcpConn> dialTcpConn(const std::string& hostPort, std::chrono::milliseconds) {
  return fail(ErrorKind::Unavailable, "dial tcp {}: not supported on windows", hostPort);
}

}  // namespace qova::platform
