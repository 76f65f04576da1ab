/*
 * Supplies the inputs and observers that the component tests share. An artifact from demoArtifact
 * names the archive file and the prefix, writeArchive produces that file, and sha256Of gives the
 * digest to expect, computed apart from the code under test. The server and the log capture are
 * both used across threads, hence the atomic counter and the mutex.
 */
#include "fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <clocale>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/platform.h"

namespace qova::components::testing {
namespace {

// Archive entry names outside ASCII need a UTF-8 character type, as in the
// program itself.
const bool kLocaleSet = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

}  // namespace

// Returns void because the ASSERT macros need it; a failed one leaves this function but not the
// calling test. Any kind other than "zip" yields a gzip-compressed tar.
void writeArchive(const std::filesystem::path& path, const std::string& kind,
                  const std::vector<ArchiveEntry>& entries) {
  (void)kLocaleSet;
  archive* a = archive_write_new();
  if (kind == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.perm));
    switch (e.kind) {
      case EntryKind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it must be known before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case EntryKind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case EntryKind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case EntryKind::Hardlink:
        // A hard link is stored as a regular file that names its target and carries no data, hence
        // the size of 0.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == EntryKind::File && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string sha256Of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  static const char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xaf becomes "a" then "f".
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

HttpServer::HttpServer() {
  // Runs ahead of route lookup, so requests without a matching route count too. Returning
  // Unhandled lets normal routing go on.
  server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    ++requests_;
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void HttpServer::start() {
  // Binding before the thread starts means the port is known, and url usable, once start returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Stopping a server whose accept loop has not started yet races with its
  // start; wait until it runs.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  // The thread sits in the accept loop until stop ends it, so joining first would hang. It is not
  // joinable if start was never called.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

Logger LogCapture::logger() const {
  // The callback holds its own shared pointers instead of this, so a logger may outlive the
  // capture it came from.
  auto m = mu;
  auto l = lines;
  return Logger(
      [m, l](std::string_view line) {
        std::lock_guard lock(*m);
        l->emplace_back(line);
      },
      LogLevel::Debug);
}

bool LogCapture::contains(const std::string& part) const {
  std::lock_guard lock(*mu);
  for (const auto& line : *lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Version "1.0.0" with "tgz" gives the source demo-1.0.0.tar.gz and the prefix demo-1.0.0/. The
// digest and URL are left for the test to fill in.
Artifact demoArtifact(const std::string& version, const std::string& archiveKind) {
  Artifact a;
  a.Component = "demo";
  a.Version = version;
  a.OS = std::string(platform::kOS);
  a.Arch = std::string(platform::kArch);
  a.Channels = {"latest"};
  a.Archive = archiveKind;
  a.Source = "demo-" + version + (archiveKind == "zip" ? ".zip" : ".tar.gz");
  a.StripPrefix = "demo-" + version + "/";
  a.Exe = "bin/demo";
  return a;
}

}  // namespace qova::components::testing
