// Records of the optional services' routes: the database engines with their
// databases and roles, Redis and the mail catcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/codec.h"

namespace qova::wire {

// Request of POST /api/redis/enable and POST /api/mail/enable.
struct ServiceSwitch {
  bool enabled = false;
};
constexpr auto describe(const ServiceSwitch*) { return keys(key("enabled", &ServiceSwitch::enabled)); }

// Request of POST /api/db/enable; an empty engine means the configured one.
struct DBSwitch {
  bool enabled = false;
  std::string engine;
};
constexpr auto describe(const DBSwitch*) {
  return keys(key("enabled", &DBSwitch::enabled), key("engine", &DBSwitch::engine));
}

// Reply of GET /api/redis/info.
struct RedisInfo {
  bool enabled = false;
  std::string host;
  int64_t port = 0;         // as configured
  int64_t runningPort = 0;  // the running server's, only when that differs (a change not applied yet)
};
constexpr auto describe(const RedisInfo*) {
  return keys(key("enabled", &RedisInfo::enabled), key("host", &RedisInfo::host), key("port", &RedisInfo::port),
              key("running_port", &RedisInfo::runningPort, Empty::Omit));
}

// Reply of GET /api/mail/info: the SMTP and web interface addresses.
struct MailInfo {
  bool enabled = false;
  std::string smtp;
  std::string webUi;
};
constexpr auto describe(const MailInfo*) {
  return keys(key("enabled", &MailInfo::enabled), key("smtp", &MailInfo::smtp), key("web_ui", &MailInfo::webUi));
}

// Reply of GET /api/db/engines: the engines in use (no list when none) and
// the engine an operation without one addresses.
struct DBEngines {
  std::string defaultEngine;
  List<std::string> enabled;
};
constexpr auto describe(const DBEngines*) {
  return keys(key("default", &DBEngines::defaultEngine), key("enabled", &DBEngines::enabled, Empty::Null));
}

// Reply of GET /api/db/info: how to connect as the server's superuser.
struct DBInfo {
  std::string engine;
  std::string host;
  int64_t port = 0;
  std::string superuser;
  std::string password;
  std::string dataDir;
};
constexpr auto describe(const DBInfo*) {
  using R = DBInfo;
  return keys(key("engine", &R::engine), key("host", &R::host), key("port", &R::port), key("superuser", &R::superuser),
              key("password", &R::password), key("data_dir", &R::dataDir));
}

// Request of POST /api/db.
struct DBCreateRequest {
  std::string engine;
  std::string name;
  std::string owner;
};
constexpr auto describe(const DBCreateRequest*) {
  using R = DBCreateRequest;
  return keys(key("engine", &R::engine), key("name", &R::name), key("owner", &R::owner));
}

// Request of POST /api/db/users; an empty password asks for a generated one.
struct DBUserRequest {
  std::string engine;
  std::string name;
  std::string password;
};
constexpr auto describe(const DBUserRequest*) {
  using R = DBUserRequest;
  return keys(key("engine", &R::engine), key("name", &R::name), key("password", &R::password));
}

// Request of POST /api/db/{name}/import: the dump as the daemon reads it.
struct DBImportRequest {
  std::string engine;
  std::string path;
};
constexpr auto describe(const DBImportRequest*) {
  return keys(key("engine", &DBImportRequest::engine), key("path", &DBImportRequest::path));
}

}  // namespace qova::wire
