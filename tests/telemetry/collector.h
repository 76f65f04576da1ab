// A local usage-report collector for the tests: an HTTP server on a free
// loopback port that answers every POST with a chosen status and keeps
// what it received.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace qova::testing {

class Collector {
 public:
  struct Received {
    std::string path, body, contentType, userAgent;
  };

  Collector() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      got_.push_back({req.path, req.body, req.get_header_value("Content-Type"), req.get_header_value("User-Agent")});
      res.status = status_;
      res.set_content("{\"thanks\":true}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would leave it running for good.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Collector() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/report"; }
  void answer(int status) { status_ = status; }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> status_{204};
  std::mutex mu_;
  std::vector<Received> got_;
};

}  // namespace qova::testing
