// The HTTP transport under the API: cpp-httplib carries bytes, this class
// turns them into `Request`/`Response` for one handler. Every connection gets
// its own thread, so idle keep-alive connections never starve a request; the
// header read has a limit, bodies have a size limit, and a stop drains
// running requests for a deadline before it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/http.h"
#include "base/error.h"

namespace qova::api {

struct ServerOptions {
  // Longest wait for each read of the request head (cpp-httplib's read
  // time-out applies per read, not to the whole head).
  std::chrono::seconds header_timeout{10};
  // Largest request body; a larger one is answered 413.
  size_t max_body = 8 << 20;
  // Pending connections the kernel queues before accept.
  int backlog = 1024;
  // How long an idle keep-alive connection stays open.
  std::chrono::seconds keep_alive{5};
  // Requests served on one connection before it is closed.
  size_t keep_alive_requests = 100000;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  // Stops with no drain time if still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("127.0.0.1:9444", "[::1]:0", ":9444"; an empty host
  // is every address). Port 0 takes a free one. Returns the bound port.
  Result<int> bind(const std::string& listen);
  // Serves on the bound socket until shutdown. An error when the listener
  // fails (or bind was not called).
  Status serve();
  // Stops accepting, waits for running requests up to the deadline and
  // returns once serve() has returned. Requests still running after the
  // deadline finish on their own threads; the server's state lives until
  // the last of them ends.
  void shutdown(std::chrono::milliseconds deadline);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qova::api
