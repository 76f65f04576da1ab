// The HTTP transport under the API: cpp-httplib carries bytes, this class
// turns them into `Request`/`Response` for one handler. Every connection gets
// its own thread, so idle keep-alive connections never starve a request; the
// header read has a limit, bodies have a size limit, one client address may
// hold only so many connections at once (so slow connections from one
// client cannot use up the process's threads and open files), and a stop
// drains running requests for a deadline before it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/http.h"
#include "base/error.h"

namespace qova::api {

// The most connections the server keeps open at once, whatever the
// open-file limit allows: each holds a thread, and this many still fit the
// daemon's memory target.
inline constexpr size_t kMaxConnections = 4096;
// Descriptors kept back from the open-file limit for the process's own
// files: the state store, logs, the managed servers' pipes, outgoing calls.
inline constexpr size_t kReservedFiles = 256;

// The connection cap for a process whose soft open-file limit is
// `openFiles` (0: unknown): that limit less the reserve (half of it when
// the limit is too small for the reserve), never more than kMaxConnections.
size_t connectionCap(size_t openFiles);

struct ServerOptions {
  // The whole request head (request line and headers) must arrive within
  // this from its first byte, however the client paces it; a head still
  // unfinished then is cut (400 when the request line came, else the
  // connection is closed). Each later read of a body waits at most as long.
  std::chrono::seconds headerTimeout{10};
  // Largest request body; a larger one is answered 413.
  size_t maxBody = 8 << 20;
  // The largest body one request may send, decided from its head (method,
  // path, headers, peer; no body yet) before any of the body is read; a
  // larger one is answered 413 and the connection closed. Capped at
  // maxBody; empty: maxBody for every request.
  std::function<size_t(const Request& head)> bodyLimit;
  // Pending connections the kernel queues before accept.
  int backlog = 1024;
  // How long an idle keep-alive connection stays open.
  std::chrono::seconds keepAlive{5};
  // Requests served on one connection before it is closed.
  size_t keepAliveRequests = 100000;
  // Connections one client address may hold open at once: unfinished heads,
  // bodies still arriving, requests being answered and idle keep-alives
  // alike. A connection over the cap is closed at once, before anything is
  // read; other addresses are unaffected. 0: no cap.
  size_t maxConnectionsPerClient = 256;
  // Connections open at once from every address together. A connection
  // that arrives at the cap makes room by closing the oldest open one that
  // is not working on a request (its request head still unfinished, or an
  // idle keep-alive), so a new client is answered while slow or idle ones
  // hold the rest; when every open connection is working on a request, the
  // new one is closed instead. 0: no cap.
  size_t maxConnections = kMaxConnections;
  // Called once when a client address reaches the cap, and again only
  // after all of its connections have closed (so a steady attack is
  // reported once). Runs on a connection's thread; must be short.
  std::function<void(const std::string& client, size_t cap)> onClientCap;
  // Called after the last open connection has closed (the end of a burst),
  // on that connection's thread.
  std::function<void()> onIdle;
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
  // returns once serve() has returned. Connections still open at the
  // deadline are cut (their handlers finish on their own threads; the
  // server's state lives until the last of them ends) and the result is
  // "context deadline exceeded" (Timeout); none when every request ended in
  // time.
  Status shutdown(std::chrono::milliseconds deadline);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qova::api
