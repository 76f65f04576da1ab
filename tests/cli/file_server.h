// A small HTTP server for release trees: fixed bodies by path, else the
// files under a folder.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

namespace qova::cli {

// Serves fixed bodies by path, else the files of a folder; anything else
// is 404.
class FileServer {
 public:
  explicit FileServer(std::filesystem::path root = {}) : root_(std::move(root)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      std::lock_guard lock(mu_);
      auto it = files_.find(req.path);
      if (it != files_.end()) return res.set_content(it->second, "application/octet-stream");
      // Else a file of the served folder; ".." never leaves it.
      if (!root_.empty() && req.path.find("..") == std::string::npos) {
        std::ifstream f(root_ / req.path.substr(1), std::ios::binary);
        if (f) {
          std::stringstream body;
          body << f.rdbuf();
          return res.set_content(body.str(), "application/octet-stream");
        }
      }
      res.status = 404;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FileServer() {
    server_.stop();
    thread_.join();
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void drop(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::atomic<int> requests{0};

 private:
  std::filesystem::path root_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

}  // namespace qova::cli
