// An in-process stand-in for the daemon's API: an HTTP server on a free
// loopback port that answers each "METHOD target" with a canned reply and
// records every request it receives (method, raw target, decoded path,
// headers, body). Shared by the client and command-line tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qova::testing {

struct Recorded {
  std::string method;
  std::string target;                               // as sent, escapes kept
  std::string path;                                 // decoded by the server
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool hasHeader(const std::string& name) const;
  std::string header(const std::string& name) const;
};

struct Canned {
  Canned() = default;
  Canned(int status, std::string body, std::string contentType = "application/json",
         std::chrono::milliseconds delay = {}, std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status),
        body(std::move(body)),
        contentType(std::move(contentType)),
        delay(delay),
        headers(std::move(headers)) {}
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeDaemon {
 public:
  FakeDaemon();
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int port() const { return port_; }
  std::string base() const;

  // The reply to "METHOD target" (target with its escapes, query included).
  // Unknown requests get 404 {"error":"no route"}.
  void on(const std::string& method, const std::string& target, Canned reply);

  std::vector<Recorded> requests() const;
  // The only request received; fails the test when there was not exactly one.
  Recorded only() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace qova::testing
