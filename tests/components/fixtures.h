// Fixtures of the component tests: archives written with libarchive (so
// they can hold the hostile names a real archive may carry), a small HTTP
// server in the test process, and a logger that keeps its lines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/log.h"
#include "components/manifest.h"

namespace qova::components::testing {

enum class EntryKind { File, Dir, Symlink, Hardlink };

struct ArchiveEntry {
  ArchiveEntry(std::string n, std::string d = "", EntryKind k = EntryKind::File, int p = 0644, std::string l = "")
      : name(std::move(n)), data(std::move(d)), kind(k), perm(p), link(std::move(l)) {}
  std::string name;
  std::string data;
  EntryKind kind;
  int perm;
  std::string link;  // target of a symlink or hard link
};

// Writes a zip ("zip") or gzip-compressed tar ("tgz") archive.
void writeArchive(const std::filesystem::path& path, const std::string& kind, const std::vector<ArchiveEntry>& entries);

// SHA-256 of a file as lowercase hex (through the openssl library directly).
std::string sha256Of(const std::filesystem::path& path);

// An HTTP server on 127.0.0.1 with a kernel-chosen port, run on its own
// thread; stopped on destruction.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  httplib::Server& server() { return server_; }
  std::string url(const std::string& path) const;
  // Number of requests answered so far.
  int requests() const { return requests_.load(); }
  void start();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

// A logger whose lines the test can read.
struct LogCapture {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  Logger logger() const;
  bool contains(const std::string& part) const;
};

// A test entry for this build's platform pair.
Artifact demoArtifact(const std::string& version, const std::string& archiveKind);

}  // namespace qova::components::testing
