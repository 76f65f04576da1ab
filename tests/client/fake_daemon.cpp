/*
 * Runs an HTTP server on a loopback port in a background thread and answers with replies the test
 * has set. A reply is stored under its method and target; the handler records the request first,
 * then looks up the reply, and falls back to a 404. Replies and records are shared between the
 * test and the server's threads under one mutex. The constructor returns once the server is
 * running, and the destructor stops it before joining the thread.
 */
#include "fake_daemon.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <cctype>

#include "testsupport.h"

namespace qova::testing {

bool Recorded::hasHeader(const std::string& name) const { return headers.count(name) > 0; }

// An absent header and an empty one both give "". Names are recorded in lower case, so ask for
// them that way.
std::string Recorded::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

struct FakeDaemon::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, Canned> replies;
  std::vector<Recorded> seen;
};

FakeDaemon::FakeDaemon() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // Every method and path goes to one handler (registered per method, as
  // the body is read only for routed requests).
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    Recorded r{req.method, req.target, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      // The cast to unsigned char is required: `std::tolower` is undefined for negative values.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(lower, v);
    }
    Canned reply{404, R"({"error":"no route"})"};
    {
      std::lock_guard lock(impl->mu);
      impl->seen.push_back(r);
      // The reply is copied out so that the delay below runs without the lock. The key uses the
      // full target, query string included.
      if (auto it = impl->replies.find(req.method + " " + req.target); it != impl->replies.end()) reply = it->second;
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    if (!reply.body.empty()) res.set_content(reply.body, reply.contentType.c_str());
  };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Delete(".*", handler);
  port_ = freePort();
  // Binding before the thread starts lets a failure surface as an exception here.
  if (!impl->server.bind_to_port("127.0.0.1", port_)) throw std::runtime_error("fake daemon: cannot bind");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeDaemon::~FakeDaemon() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeDaemon::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeDaemon::on(const std::string& method, const std::string& target, Canned reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[method + " " + target] = std::move(reply);
}

std::vector<Recorded> FakeDaemon::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

Recorded FakeDaemon::only() const {
  auto all = requests();
  EXPECT_EQ(all.size(), 1u) << "requests received";
  return all.empty() ? Recorded{} : all.back();
}

}  // namespace qova::testing
