#include "api/server.h"

#include <sys/socket.h>

#include <atomic>
#include <exception>
#include <system_error>

#include <httplib.h>

#include "api/reply.h"
#include "base/text.h"

namespace qova::api {
namespace {

// Raises the listen backlog, which cpp-httplib fixes at 5.
class HttpServer : public httplib::Server {
 public:
  bool raise_backlog(int backlog) {
    socket_t sock = svr_sock_;
    return sock != INVALID_SOCKET && ::listen(sock, backlog) == 0;
  }
};

// Connections in flight, shared by the task queue and its threads so that a
// thread that outlives the drain deadline still has somewhere to report.
struct Connections {
  std::mutex mu;
  std::condition_variable idle;
  size_t active = 0;
  std::chrono::steady_clock::time_point drain_until{};
};

// One thread per connection: cpp-httplib keeps a worker busy for the whole
// life of a keep-alive connection, so a fixed pool would let idle clients
// starve everyone else.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(std::shared_ptr<Connections> conns, std::shared_ptr<HttpServer> owner)
      : conns_(std::move(conns)), owner_(std::move(owner)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(conns_->mu);
      ++conns_->active;
    }
    auto run = [conns = conns_, owner = owner_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(conns->mu);
      if (--conns->active == 0) conns->idle.notify_all();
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
    conns_->idle.wait_until(lock, conns_->drain_until, [&] { return conns_->active == 0; });
  }

 private:
  std::shared_ptr<Connections> conns_;
  std::shared_ptr<HttpServer> owner_;
};

bool carries_body(const httplib::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

std::pair<std::string, int> split_listen(const std::string& listen, bool& ok) {
  ok = false;
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = listen.substr(0, colon);
  std::string port_text = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  if (port_text.empty() || port_text.size() > 5) return {};
  int port = 0;
  for (char c : port_text) {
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

  void dispatch(const httplib::Request& in, httplib::Response& out) {
    Request req;
    req.method = in.method;
    req.target = in.target;
    auto q = req.target.find('?');
    req.raw_path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.remote_addr = in.remote_addr;
    for (const auto& [k, v] : in.headers) req.headers.emplace(k, v);
    req.body = in.body;

    Response res;
    if (auto decoded = decode_path(req.raw_path); decoded && req.raw_path.starts_with("/")) {
      req.path = *decoded;
      try {
        handler(req, res);
      } catch (const std::exception& e) {
        res = Response{};
        writeErr(res, 500, fmt::format("internal error: {}", e.what()));
      }
    } else {
      writeErr(res, 400, "invalid request path");
    }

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
  http.set_read_timeout(options.header_timeout);
  http.set_keep_alive_timeout(options.keep_alive.count());
  // cpp-httplib closes a connection after 5 requests by default; every
  // reconnect then costs a new thread.
  http.set_keep_alive_max_count(options.keep_alive_requests);
  http.set_payload_max_length(options.max_body);
  // Requests without a body are answered before cpp-httplib would try to
  // read one: it waits for the read time-out on a POST that sends neither
  // Content-Length nor chunked encoding.
  http.set_pre_routing_handler([weak](const httplib::Request& req, httplib::Response& res) {
    if (carries_body(req)) return httplib::Server::HandlerResponse::Unhandled;
    if (auto core = weak.lock()) core->dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto core = weak.lock()) core->dispatch(req, res);
  };
  http.Post(".*", with_body);
  http.Put(".*", with_body);
  http.Patch(".*", with_body);
  http.Delete(".*", with_body);
  http.Options(".*", with_body);
}

Server::~Server() { shutdown(std::chrono::milliseconds(0)); }

Result<int> Server::bind(const std::string& listen) {
  bool ok = false;
  auto [host, port] = split_listen(listen, ok);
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
  core_->http->raise_backlog(core_->options.backlog);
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

void Server::shutdown(std::chrono::milliseconds deadline) {
  std::unique_lock lock(core_->mu);
  if (core_->stopped && !core_->serving) return;
  core_->stopped = true;
  {
    std::lock_guard conns_lock(core_->conns->mu);
    core_->conns->drain_until = std::chrono::steady_clock::now() + deadline;
  }
  if (!core_->bound) return;
  // stop() only closes the listening socket; serve() then drains through the
  // task queue's shutdown and returns.
  // serve() may be between its check and cpp-httplib's start of listening,
  // when stop() has nothing to stop yet: send it once listening has begun.
  bool stop_sent = false;
  while (core_->serving) {
    if (!stop_sent && core_->http->is_running()) {
      lock.unlock();
      core_->http->stop();
      lock.lock();
      stop_sent = true;
    }
    core_->finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return !core_->serving; });
  }
}

}  // namespace qova::api
