// Records of the sites: the options of a new site (the add-site request),
// the site row every site reply carries, and app provisioning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/codec.h"

namespace qova::wire {

// The options of a new site. The same record is the command's request, the
// body the route reads and what the site list editing takes: `Scaffold` and
// `AppEnv` have no key, only the daemon sets them. Every key but `name` is
// left out when empty; an absent key reads as empty.
struct AddOptions {
  std::string Name;                  // required; used exactly as given
  std::vector<std::string> Domains;  // empty: Name + ".local"
  std::string Root;                  // blank: <www>/<Name>
  std::string Engine;                // empty: "hybrid"
  std::string PHPVersion;            // empty: the server default
  std::string DBEngine;              // recorded database engine
  std::string TLS;                   // empty: "off"
  std::string TLSEmail;              // ACME account address
  bool Scaffold = false;             // create the document root (and starter files)
  // The app server; used only for engine "proxy".
  std::vector<std::string> AppCommand;
  int64_t AppPort = 0;
  std::string AppDir;
  std::vector<std::string> AppEnv;
  std::string AppRuntime;
  std::string AppRequirements;
  std::string AppPython;
};
constexpr auto describe(const AddOptions*) {
  using R = AddOptions;
  constexpr auto o = Empty::omit;
  return keys(key("name", &R::Name), key("domains", &R::Domains, o), key("root", &R::Root, o),
              key("engine", &R::Engine, o), key("php_version", &R::PHPVersion, o), key("db_engine", &R::DBEngine, o),
              key("tls", &R::TLS, o), key("tls_email", &R::TLSEmail, o), key("app_command", &R::AppCommand, o),
              key("app_port", &R::AppPort, o), key("app_dir", &R::AppDir, o), key("app_runtime", &R::AppRuntime, o),
              key("app_requirements", &R::AppRequirements, o), key("app_python", &R::AppPython, o));
}

// One row of the site list (`siteStatus`).
struct SiteStatus {
  std::string name;
  std::vector<std::string> domains;
  std::string engine;
  std::string db_engine;
  std::string tls;
  bool enabled = false;
};
constexpr auto describe(const SiteStatus*) {
  using R = SiteStatus;
  return keys(key("name", &R::name), key("domains", &R::domains), key("engine", &R::engine),
              key("db_engine", &R::db_engine, Empty::omit), key("tls", &R::tls), key("enabled", &R::enabled));
}

struct ProvisionRequest {
  std::string name;
  std::string template_name;  // "template"
  std::vector<std::string> domains;
  std::string php_version;
  std::string db_engine;
  bool local = false;
};
constexpr auto describe(const ProvisionRequest*) {
  using R = ProvisionRequest;
  return keys(key("name", &R::name), key("template", &R::template_name), key("domains", &R::domains, Empty::omit),
              key("php_version", &R::php_version, Empty::omit), key("db_engine", &R::db_engine, Empty::omit),
              key("local", &R::local, Empty::omit));
}

struct ProvisionResult {
  std::string name;
  std::string template_name;  // "template"
  std::vector<std::string> domains;
  std::string root;
  std::string url, admin_url, admin_user, admin_password, db_name, db_user;
  std::vector<std::string> notes;
};
constexpr auto describe(const ProvisionResult*) {
  using R = ProvisionResult;
  constexpr auto o = Empty::omit;
  return keys(key("name", &R::name), key("template", &R::template_name), key("domains", &R::domains),
              key("root", &R::root), key("url", &R::url, o), key("admin_url", &R::admin_url, o),
              key("admin_user", &R::admin_user, o), key("admin_password", &R::admin_password, o),
              key("db_name", &R::db_name, o), key("db_user", &R::db_user, o), key("notes", &R::notes, o));
}

}  // namespace qova::wire
