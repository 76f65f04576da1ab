/*
 * Runs the real router, auth service and store behind a server on a free loopback port, and talks
 * to it over plain sockets. The constructor wires the parts and starts the serving thread; the
 * destructor stops it. Requests go from callToken to call to rawExchange, which returns the parsed
 * reply, and the table helpers compare such replies with expected ones. Tests and request handlers
 * share the config, which is guarded by mu, and the clock that the store and the auth service
 * read.
 */
#include "fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/text.h"

namespace qova::api::testing {

// Reads until the server closes the connection, so the request must ask for that with "Connection:
// close" or the read may wait on. The body is returned as received: chunked framing is not
// decoded.
Reply rawExchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send is no error here: a server may refuse a large body and close early, and its
    // reply is still read below. MSG_NOSIGNAL keeps such a close from ending the process with
    // SIGPIPE.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  Reply reply;
  auto headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return reply;
  auto lines = split(in.substr(0, headEnd), "\r\n");
  // "HTTP/1.1 200" has 12 characters, with the status at positions 9 to 11.
  if (lines.empty() || lines[0].size() < 12) return reply;
  reply.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    reply.headers.emplace(toLower(lines[i].substr(0, colon)), std::string(trimSpace(lines[i].substr(colon + 1))));
  }
  reply.body = in.substr(headEnd + 4);
  return reply;
}

namespace {

void expectCases(TestServer& srv, std::initializer_list<RouteCase> cases, bool asJson) {
  for (const RouteCase& r : cases) {
    Reply got = srv.callToken(r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.path << ": " << got.body;
    // A null reply in the table means that only the status matters.
    if (r.reply == nullptr) continue;
    if (asJson) {
      EXPECT_EQ(Json::parse(got.body), Json::parse(r.reply)) << r.method << " " << r.path;
    } else {
      // The table leaves out the final newline; it is added here because the comparison is byte
      // for byte.
      EXPECT_EQ(got.body, std::string(r.reply) + "\n") << r.method << " " << r.path;
    }
  }
}

}  // namespace

void expectReplies(TestServer& srv, std::initializer_list<RouteCase> cases) { expectCases(srv, cases, false); }

void expectJsonReplies(TestServer& srv, std::initializer_list<RouteCase> cases) { expectCases(srv, cases, true); }

config::Site makeSite(const std::string& name, const std::string& domain) {
  config::Site s;
  s.Name = name;
  s.Domains = {domain};
  s.Root = "/var/www/" + name;
  s.Engine = "hybrid";
  s.TLS.Mode = "off";
  s.Enabled = true;
  return s;
}

TestServer::TestServer(std::function<void(Deps&)> configure, ServerOptions options) {
  auto opened = store::Store::Open((dir_.path() / "qova.db").string());
  if (!opened) throw std::runtime_error(opened.error().message());
  store_ = std::move(*opened);
  // The callbacks hold their own copy of the clock pointer and so do not reach through the
  // fixture.
  auto clock = clock_;
  store_->setClock([clock] { return clock->get(); });
  auth_ = auth::New(*store_, kToken, [clock] { return clock->get(); });

  config.Panel.Listen = "127.0.0.1:9444";
  Deps deps;
  deps.Snapshot = [this] {
    std::lock_guard lock(mu);
    return config;
  };
  deps.Auth = auth_;
  deps.LogDir = (dir_.path() / "logs").string();
  // Runs after the defaults and before the routes are registered, so a test can replace any
  // dependency.
  if (configure) configure(deps);

  router_ = std::make_shared<Router>();
  Register(*router_, deps);
  if (!options.bodyLimit) options.bodyLimit = bodyLimit(auth_, options.maxBody);
  // The handler owns the router: a request may outlive this fixture.
  server_ = std::make_unique<Server>(RequireAuth(routeHandler(router_), auth_), options);
  // Port 0 lets the system pick a free one. Binding comes before the thread starts, so port_ is
  // set when the constructor returns.
  auto bound = server_->bind("127.0.0.1:0");
  if (!bound) throw std::runtime_error(bound.error().message());
  port_ = *bound;
  serving_ = std::thread([this] { (void)server_->serve(); });
}

TestServer::~TestServer() {
  // serve() runs until it is told to stop, so joining first would hang.
  server_->shutdown(std::chrono::seconds(2));
  serving_.join();
}

Reply TestServer::call(const std::string& method, const std::string& target, const std::string& body,
                       std::vector<std::string> headers, bool noLength) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& h : headers) hasHost = hasHost || equalFold(h.substr(0, 5), "host:");
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  req += "Connection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // A POST or PUT with an empty body still declares a length of 0; noLength leaves the header out.
  if (!noLength && (!body.empty() || method == "POST" || method == "PUT"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return rawExchange(port_, req);
}

Reply TestServer::callToken(const std::string& method, const std::string& target, const std::string& body,
                            std::vector<std::string> headers) {
  headers.push_back("Authorization: Bearer " + kToken);
  headers.push_back("Content-Type: application/json");
  return call(method, target, body, std::move(headers));
}

std::string TestServer::session(const std::string& user, const std::string& password) {
  // The first call creates the account; later ones reset it, so the given name and password work
  // either way.
  if (auth_->SetupRequired()) {
    auto ok = auth_->Setup(user, password);
    if (!ok) throw std::runtime_error(ok.error().message());
  } else {
    (void)auth_->Reset(user, password);
  }
  auto token = auth_->Login(user, password, "", "127.0.0.1");
  if (!token) throw std::runtime_error(token.error().error.message());
  return *token;
}

}  // namespace qova::api::testing
