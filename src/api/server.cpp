#include "api/server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <httplib.h>

#include "api/reply.h"
#include "base/text.h"

namespace qova::api {
namespace {

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Set on a connection's thread when a reply goes out before the request's
// body was read: the unread body must not be taken for the next request.
thread_local bool closeAfterReply = false;

// Waits up to `limit` for the socket to become ready for `events`.
bool waitReady(int fd, short events, Millis limit) {
  auto until = SteadyClock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<Millis>(until - SteadyClock::now());
    if (left.count() < 0) left = Millis(0);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::pair<std::string, int> socketAddress(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return {};
  char host[NI_MAXHOST] = {0};
  char port[NI_MAXSERV] = {0};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  return {host, std::atoi(port)};
}

// One accepted connection as cpp-httplib reads and writes it. Each read
// waits at most the read limit; while a request head is being read it also
// stops at the head's deadline, so a client that trickles its header lines
// (each one well inside the per-read limit) is still cut.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, Millis readLimit, Millis writeLimit) : fd_(fd), readLimit_(readLimit), writeLimit_(writeLimit) {}

  void beginHead(SteadyClock::time_point deadline) { headDeadline_ = deadline; }
  void endHead() { headDeadline_.reset(); }

  bool is_readable() const override { return waitReady(fd_, POLLIN, readBudget()); }
  bool is_writable() const override { return waitReady(fd_, POLLOUT, writeLimit_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < end_) {
      size_t n = std::min(size, end_ - pos_);
      std::memcpy(ptr, buf_ + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    Millis budget = readBudget();
    if (budget.count() <= 0 || !waitReady(fd_, POLLIN, budget)) return -1;
    // Small reads (the head is read a byte at a time) go through the buffer.
    char* into = size < sizeof buf_ ? buf_ : ptr;
    size_t want = size < sizeof buf_ ? sizeof buf_ : size;
    ssize_t n;
    do {
      n = ::recv(fd_, into, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || into == ptr) return n;
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return read(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitReady(fd_, POLLOUT, writeLimit_)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    std::tie(ip, port) = socketAddress(fd_, true);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    std::tie(ip, port) = socketAddress(fd_, false);
  }
  socket_t socket() const override { return fd_; }

 private:
  Millis readBudget() const {
    if (!headDeadline_) return readLimit_;
    auto left = std::chrono::duration_cast<Millis>(*headDeadline_ - SteadyClock::now());
    return std::min(readLimit_, std::max(left, Millis(0)));
  }

  int fd_;
  Millis readLimit_;
  Millis writeLimit_;
  std::optional<SteadyClock::time_point> headDeadline_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Starts the thread that serves one admitted connection.
class ConnectionThreads {
 public:
  virtual ~ConnectionThreads() = default;
  virtual void spawn(std::function<void()> fn) = 0;
};

// Set on the accepting thread while cpp-httplib hands it a new connection,
// so that the connection is admitted (or refused) there, before any thread
// is started for it.
thread_local ConnectionThreads* acceptingFor = nullptr;

// cpp-httplib with our own connection loop: it raises the listen backlog
// (fixed at 5 there) and bounds the whole request head in time, where
// cpp-httplib's own read time-out applies to each read.
class HttpServer : public httplib::Server {
 public:
  Millis headLimit{10000};
  size_t perClientCap = 0;
  size_t totalCap = 0;
  std::function<void(const std::string&, size_t)> onClientCap;

  bool raiseBacklog(int backlog) {
    socket_t sock = svr_sock_;
    return sock != INVALID_SOCKET && ::listen(sock, backlog) == 0;
  }

 private:
  // Waits for the next request on a connection; false when the client
  // stays silent for the keep-alive time or the server stops. A request
  // whose first bytes came before the stop is still served (the drain
  // lets it finish).
  bool nextRequest(int fd) const {
    auto until = SteadyClock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      auto left = std::chrono::duration_cast<Millis>(until - SteadyClock::now());
      if (left.count() <= 0) return false;
      if (waitReady(fd, POLLIN, std::min(left, Millis(100)))) return true;
    }
    return waitReady(fd, POLLIN, Millis(0));
  }

  // After a reply sent before the request's body was read, the client may
  // still be sending that body; closing at once would answer it with a
  // reset that can destroy the reply on its way. Stop writing, then read
  // and drop what comes, for a short while and a bounded amount.
  static void linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto until = SteadyClock::now() + std::chrono::seconds(1);
    size_t dropped = 0;
    char buf[16384];
    while (dropped < (4u << 20)) {
      auto left = std::chrono::duration_cast<Millis>(until - SteadyClock::now());
      if (left.count() <= 0 || !waitReady(fd, POLLIN, left)) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  // What an open connection is doing: waiting for the first byte of its
  // next request (a new or an idle keep-alive connection), reading a
  // request head, or working on a request (its body, handler and reply).
  enum class Phase { Waiting, Head, Busy };
  struct Open {
    int fd;
    std::string client;
    Phase phase = Phase::Waiting;
    bool cut = false;  // shut down to make room; its thread is ending
  };
  // Open connections per client address; an entry goes when its last
  // connection closes.
  struct ClientCount {
    size_t open = 0;
    bool reported = false;
  };
  std::mutex connsMu_;
  std::unordered_map<std::string, ClientCount> clients_;
  // Every admitted connection by admission order, oldest first. A
  // connection leaves before its socket is closed, so the descriptor held
  // here always is that connection's own.
  std::map<uint64_t, Open> open_;
  uint64_t nextId_ = 0;
  size_t live_ = 0;  // entries of open_ not cut

  // Cuts the oldest connection that is not working on a request; false
  // when every one is.
  bool makeRoomLocked() {
    for (auto& [id, c] : open_) {
      if (c.cut || c.phase == Phase::Busy) continue;
      c.cut = true;
      --live_;
      ::shutdown(c.fd, SHUT_RDWR);
      return true;
    }
    return false;
  }

  // Counts a new connection of `client`; none when the client already
  // holds its cap (the first refusal of an episode is reported) or when
  // the server is full of connections working on requests.
  std::optional<uint64_t> admit(int sock, const std::string& client) {
    bool report = false;
    {
      std::lock_guard lock(connsMu_);
      ClientCount* count = perClientCap > 0 ? &clients_[client] : nullptr;
      if (count != nullptr && count->open >= perClientCap) {
        report = !std::exchange(count->reported, true);
      } else if (totalCap == 0 || live_ < totalCap || makeRoomLocked()) {
        if (count != nullptr) ++count->open;
        uint64_t id = nextId_++;
        open_.emplace(id, Open{.fd = sock, .client = client});
        ++live_;
        return id;
      } else if (count != nullptr && count->open == 0) {
        clients_.erase(client);
      }
    }
    if (report && onClientCap) onClientCap(client, perClientCap);
    return std::nullopt;
  }

  void setPhase(uint64_t id, Phase phase) {
    std::lock_guard lock(connsMu_);
    if (auto it = open_.find(id); it != open_.end()) it->second.phase = phase;
  }

  // Called before the connection's socket is closed.
  void forget(uint64_t id) {
    std::lock_guard lock(connsMu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    if (!it->second.cut) --live_;
    if (perClientCap > 0) {
      auto c = clients_.find(it->second.client);
      if (c != clients_.end() && --c->second.open == 0) clients_.erase(c);
    }
    open_.erase(it);
  }

 public:
  // Cuts every connection still open (the drain deadline has passed).
  void cutAll() {
    std::lock_guard lock(connsMu_);
    for (auto& [id, c] : open_) {
      if (c.cut) continue;
      c.cut = true;
      --live_;
      ::shutdown(c.fd, SHUT_RDWR);
    }
  }

 private:
  // Runs on the accepting thread: a connection over a cap is closed there,
  // without a thread; an admitted one gets its own thread.
  bool process_and_close_socket(socket_t sock) override {
    ConnectionThreads* threads = std::exchange(acceptingFor, nullptr);
    std::string client;
    if (perClientCap > 0) client = socketAddress(sock, true).first;
    auto id = admit(sock, client);
    if (!id) {
      ::close(sock);
      return false;
    }
    auto serve = [this, sock, id = *id] { serveConnection(sock, id); };
    if (threads == nullptr) {
      serve();
    } else {
      threads->spawn(std::move(serve));
    }
    return true;
  }

  bool serveConnection(socket_t sock, uint64_t id) {
    auto seconds = [](time_t sec, time_t usec) { return Millis(sec * 1000 + usec / 1000); };
    ConnStream strm(sock, seconds(read_timeout_sec_, read_timeout_usec_),
                    seconds(write_timeout_sec_, write_timeout_usec_));
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0 && nextRequest(sock); --left) {
      // The head's clock starts with its first byte, not with the idle wait.
      setPhase(id, Phase::Head);
      strm.beginHead(SteadyClock::now() + headLimit);
      closeAfterReply = false;
      bool closed = false;
      ok = process_request(strm, left == 1, closed, [&strm, this, id](httplib::Request&) {
        strm.endHead();
        setPhase(id, Phase::Busy);
      });
      setPhase(id, Phase::Waiting);
      if (!ok || closed || closeAfterReply) break;
    }
    if (closeAfterReply) linger(sock);
    forget(id);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

// Connections in flight, shared by the task queue and its threads so that a
// thread that outlives the drain deadline still has somewhere to report.
struct Connections {
  std::mutex mu;
  std::condition_variable idle;
  size_t active = 0;
  std::chrono::steady_clock::time_point drainUntil{};
  std::function<void()> onIdle;  // set before serving starts
};

// One thread per connection: cpp-httplib keeps a worker busy for the whole
// life of a keep-alive connection, so a fixed pool would let idle clients
// starve everyone else.
class ThreadPerConnection : public httplib::TaskQueue, public ConnectionThreads {
 public:
  ThreadPerConnection(std::shared_ptr<Connections> conns, std::shared_ptr<HttpServer> owner)
      : conns_(std::move(conns)), owner_(std::move(owner)) {}

  // `fn` is cpp-httplib's call of process_and_close_socket, which admits
  // the connection and calls spawn for it.
  void enqueue(std::function<void()> fn) override {
    acceptingFor = this;
    fn();
    acceptingFor = nullptr;
  }

  void spawn(std::function<void()> fn) override {
    {
      std::lock_guard lock(conns_->mu);
      ++conns_->active;
    }
    auto run = [conns = conns_, owner = owner_, fn = std::move(fn)] {
      fn();
      bool idle = false;
      {
        std::lock_guard lock(conns->mu);
        idle = --conns->active == 0;
        if (idle) conns->idle.notify_all();
      }
      if (idle && conns->onIdle) conns->onIdle();
      // `owner` keeps the httplib server alive until the last connection
      // thread is done with it.
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      // Out of threads: serve this connection on the accepting thread
      // rather than dropping it (or letting the exception end the server).
      run();
    }
  }

  // Waits for the connections to end, at most until the drain deadline.
  void shutdown() override {
    std::unique_lock lock(conns_->mu);
    conns_->idle.wait_until(lock, conns_->drainUntil, [&] { return conns_->active == 0; });
  }

 private:
  std::shared_ptr<Connections> conns_;
  std::shared_ptr<HttpServer> owner_;
};

bool carriesBody(const httplib::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

std::pair<std::string, int> splitListen(const std::string& listen, bool& ok) {
  ok = false;
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = listen.substr(0, colon);
  std::string portText = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  if (portText.empty() || portText.size() > 5) return {};
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return {};
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return {};
  ok = true;
  return {host, port};
}

}  // namespace

struct Server::Core {
  Handler handler;
  ServerOptions options;
  std::shared_ptr<HttpServer> http = std::make_shared<HttpServer>();
  std::shared_ptr<Connections> conns = std::make_shared<Connections>();
  std::mutex mu;
  std::condition_variable finished;
  bool bound = false;
  bool serving = false;
  bool stopped = false;

  // The request as the API sees it, without its body.
  static Request headOf(const httplib::Request& in) {
    Request req;
    req.method = in.method;
    req.target = in.target;
    auto q = req.target.find('?');
    req.rawPath = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    req.remoteAddr = in.remote_addr;
    for (const auto& [k, v] : in.headers) req.headers.emplace(k, v);
    if (auto decoded = decodePath(req.rawPath)) req.path = *decoded;
    return req;
  }

  // The most this request may send as its body.
  size_t limitFor(const Request& head) const {
    if (!options.bodyLimit) return options.maxBody;
    return std::min(options.bodyLimit(head), options.maxBody);
  }

  // Answers without reading the body, and closes the connection after the
  // reply so the unread body is never parsed as a request.
  static void refuseBody(httplib::Response& out, int status, std::string_view message) {
    Response res;
    writeErr(res, status, message);
    send(res, out);
    closeAfterReply = true;
  }

  // The head of a request with a body: one whose declared length is over
  // its limit is refused before any of the body is read.
  bool refusedByLength(const httplib::Request& in, httplib::Response& out) const {
    if (!in.has_header("Content-Length")) return false;
    size_t limit = limitFor(headOf(in));
    const std::string text = in.get_header_value("Content-Length");
    uint64_t length = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || length > (uint64_t{1} << 50)) {
        refuseBody(out, 400, "invalid Content-Length");
        return true;
      }
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    if (length <= limit) return false;
    refuseBody(out, 413, bodyTooLarge(limit));
    return true;
  }

  // Reads the body through `reader`, never more than the request's limit.
  void readAndDispatch(const httplib::Request& in, httplib::Response& out, const httplib::ContentReader& reader) {
    if (in.is_multipart_form_data()) return refuseBody(out, 415, "request bodies must be JSON");
    Request req = headOf(in);
    const size_t limit = limitFor(req);
    bool tooLarge = false;
    bool ok = reader([&](const char* data, size_t n) {
      if (req.body.size() + n > limit) {
        tooLarge = true;
        return false;
      }
      req.body.append(data, n);
      return true;
    });
    if (tooLarge) return refuseBody(out, 413, bodyTooLarge(limit));
    if (!ok) return refuseBody(out, 400, "cannot read the request body");
    dispatch(std::move(req), out);
  }

  void dispatch(const httplib::Request& in, httplib::Response& out) {
    Request req = headOf(in);
    if (in.body.size() > limitFor(req)) return refuseBody(out, 413, bodyTooLarge(limitFor(req)));
    req.body = in.body;
    dispatch(std::move(req), out);
  }

  void dispatch(Request req, httplib::Response& out) {
    Response res;
    if (auto decoded = decodePath(req.rawPath); decoded && req.rawPath.starts_with("/")) {
      try {
        handler(req, res);
      } catch (const std::exception& e) {
        res = Response{};
        writeErr(res, 500, fmt::format("internal error: {}", e.what()));
      }
    } else {
      writeErr(res, 400, "invalid request path");
    }
    send(res, out);
  }

  static std::string bodyTooLarge(size_t limit) {
    return fmt::format("request body too large (at most {} bytes)", limit);
  }

  static void send(Response& res, httplib::Response& out) {
    out.status = res.status;
    for (const auto& [k, v] : res.headers) out.headers.emplace(k, v);
    if (res.status != 204 && res.status != 304) out.body = std::move(res.body);
  }
};

Server::Server(Handler handler, ServerOptions options) : core_(std::make_shared<Core>()) {
  core_->handler = std::move(handler);
  core_->options = options;
  auto& http = *core_->http;
  std::weak_ptr<Core> weak = core_;
  auto conns = core_->conns;
  std::weak_ptr<HttpServer> owner = core_->http;
  http.new_task_queue = [conns, owner] { return new ThreadPerConnection(conns, owner.lock()); };
  // SO_REUSEADDR only: cpp-httplib's default also sets SO_REUSEPORT, which
  // would let a second daemon bind the same port and take half the traffic.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The head and the body go out in separate writes; without TCP_NODELAY the
  // second waits for the client's delayed ACK (some 40 ms).
  http.set_tcp_nodelay(true);
  http.set_read_timeout(options.headerTimeout);
  http.set_keep_alive_timeout(options.keepAlive.count());
  // cpp-httplib closes a connection after 5 requests by default; every
  // reconnect then costs a new thread.
  http.set_keep_alive_max_count(options.keepAliveRequests);
  http.set_payload_max_length(options.maxBody);
  http.headLimit = std::chrono::duration_cast<Millis>(options.headerTimeout);
  core_->conns->onIdle = options.onIdle;
  http.perClientCap = options.maxConnectionsPerClient;
  http.totalCap = options.maxConnections;
  http.onClientCap = options.onClientCap;
  // Requests without a body are answered before cpp-httplib would try to
  // read one: it waits for the read time-out on a POST that sends neither
  // Content-Length nor chunked encoding. A declared body over the request's
  // limit is refused here, before any of it is read.
  http.set_pre_routing_handler([weak](const httplib::Request& req, httplib::Response& res) {
    auto core = weak.lock();
    if (!core) return httplib::Server::HandlerResponse::Handled;
    if (carriesBody(req)) {
      if (core->refusedByLength(req, res)) return httplib::Server::HandlerResponse::Handled;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    core->dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Bodies are read by us, so a chunked one stops at its limit too.
  auto withReader = [weak](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    if (auto core = weak.lock()) core->readAndDispatch(req, res, reader);
  };
  auto withBody = [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto core = weak.lock()) core->dispatch(req, res);
  };
  http.Post(".*", withReader);
  http.Put(".*", withReader);
  http.Patch(".*", withReader);
  http.Delete(".*", withReader);
  http.Options(".*", withBody);
}

Server::~Server() { (void)shutdown(std::chrono::milliseconds(0)); }

size_t connectionCap(size_t openFiles) {
  if (openFiles == 0) return kMaxConnections;
  size_t room = openFiles > 2 * kReservedFiles ? openFiles - kReservedFiles : openFiles / 2;
  return std::min(room, kMaxConnections);
}

Result<int> Server::bind(const std::string& listen) {
  bool ok = false;
  auto [host, port] = splitListen(listen, ok);
  if (!ok) return fail(ErrorKind::Invalid, "listen address {}: want host:port", quote(listen));
  int bound = 0;
  if (port == 0) {
    bound = core_->http->bind_to_any_port(host);
    if (bound <= 0) return fail(ErrorKind::Unavailable, "listen tcp {}: cannot bind", listen);
  } else {
    if (!core_->http->bind_to_port(host, port))
      return fail(ErrorKind::Unavailable, "listen tcp {}: address in use or not available", listen);
    bound = port;
  }
  core_->http->raiseBacklog(core_->options.backlog);
  std::lock_guard lock(core_->mu);
  core_->bound = true;
  return bound;
}

Status Server::serve() {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->bound) return fail("serve: the server is not bound to an address");
    if (core_->stopped) return {};
    core_->serving = true;
  }
  bool ok = core_->http->listen_after_bind();
  std::lock_guard lock(core_->mu);
  core_->serving = false;
  bool stopped = core_->stopped;
  core_->finished.notify_all();
  if (!ok && !stopped) return fail(ErrorKind::Unavailable, "serve: the listener failed");
  return {};
}

Status Server::shutdown(std::chrono::milliseconds deadline) {
  std::unique_lock lock(core_->mu);
  if (core_->stopped && !core_->serving) return {};
  core_->stopped = true;
  {
    std::lock_guard connsLock(core_->conns->mu);
    core_->conns->drainUntil = std::chrono::steady_clock::now() + deadline;
  }
  if (!core_->bound) return {};
  // stop() only closes the listening socket; serve() then drains through the
  // task queue's shutdown and returns.
  // serve() may be between its check and cpp-httplib's start of listening,
  // when stop() has nothing to stop yet: send it once listening has begun.
  bool stopSent = false;
  while (core_->serving) {
    if (!stopSent && core_->http->is_running()) {
      lock.unlock();
      core_->http->stop();
      lock.lock();
      stopSent = true;
    }
    core_->finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return !core_->serving; });
  }
  bool drained = false;
  {
    std::lock_guard connsLock(core_->conns->mu);
    drained = core_->conns->active == 0;
  }
  if (drained) return {};
  // Past the deadline: whatever is still open is cut off, its client told so
  // by the closed connection.
  core_->http->cutAll();
  return fail(ErrorKind::Timeout, "context deadline exceeded");
}

}  // namespace qova::api
