// A real API server on a loopback port: the route table registered with a
// fake `Deps`, the real authentication service over a real state store in a
// temporary folder, the gate in front, and a raw HTTP/1.1 client, so the
// tests see exactly the bytes a client would.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/gate.h"
#include "api/server.h"
#include "auth/service.h"
#include "store/store.h"
#include "testsupport.h"

namespace qova::api::testing {

inline const std::string kToken(64, 'a');

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// Sends raw request bytes over a fresh connection and reads the reply until
// the server closes it (requests carry "Connection: close").
Reply rawExchange(int port, const std::string& bytes);

// A controllable clock shared by the store and the auth service.
struct TestClock {
  std::mutex mu;
  SystemTime now = std::chrono::system_clock::now();
  SystemTime get() {
    std::lock_guard lock(mu);
    return now;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mu);
    now += d;
  }
};

class TestServer {
 public:
  // `configure` fills the fake operations before registration.
  explicit TestServer(std::function<void(Deps&)> configure = {}, ServerOptions options = {});
  ~TestServer();

  int port() const { return port_; }
  auth::Service& auth() { return *auth_; }
  TestClock& clock() { return *clock_; }

  // One request. Headers are "Name: value" lines; a body gets a
  // Content-Length unless `noLength` is set.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             std::vector<std::string> headers = {}, bool noLength = false);
  // The same with the API token.
  Reply callToken(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::string> headers = {});

  // Creates an account and signs it in; the session token.
  std::string session(const std::string& user = "admin", const std::string& password = "correct horse");

  // The configuration that the fake Snapshot answers (guarded for threads).
  config::Config config;
  std::mutex mu;

 private:
  qova::testing::TempDir dir_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<auth::Service> auth_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  int port_ = 0;
};

// A request sent with the API token and the answer it has to get; a null
// `reply` checks the status alone.
struct RouteCase {
  const char* method;
  const char* path;
  const char* body;
  int status;
  const char* reply;
};

// Sends each case; the body has to be the reply's text and a line end.
void expectReplies(TestServer& srv, std::initializer_list<RouteCase> cases);
// The same, with the body compared to the reply as JSON values.
void expectJsonReplies(TestServer& srv, std::initializer_list<RouteCase> cases);

// A site record as the daemon would hold it.
config::Site makeSite(const std::string& name, const std::string& domain);

}  // namespace qova::api::testing
