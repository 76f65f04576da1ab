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
  constexpr auto kO = Empty::Omit;
  return keys(key("name", &R::Name), key("domains", &R::Domains, kO), key("root", &R::Root, kO),
              key("engine", &R::Engine, kO), key("php_version", &R::PHPVersion, kO), key("db_engine", &R::DBEngine, kO),
              key("tls", &R::TLS, kO), key("tls_email", &R::TLSEmail, kO), key("app_command", &R::AppCommand, kO),
              key("app_port", &R::AppPort, kO), key("app_dir", &R::AppDir, kO), key("app_runtime", &R::AppRuntime, kO),
              key("app_requirements", &R::AppRequirements, kO), key("app_python", &R::AppPython, kO));
}

// One row of the site list (`siteStatus`).
struct SiteStatus {
  std::string name;
  std::vector<std::string> domains;
  std::string engine;
  std::string dbEngine;
  std::string tls;
  bool enabled = false;
};
constexpr auto describe(const SiteStatus*) {
  using R = SiteStatus;
  return keys(key("name", &R::name), key("domains", &R::domains), key("engine", &R::engine),
              key("db_engine", &R::dbEngine, Empty::Omit), key("tls", &R::tls), key("enabled", &R::enabled));
}

struct ProvisionRequest {
  std::string name;
  std::string templateName;  // "template"
  std::vector<std::string> domains;
  std::string phpVersion;
  std::string dbEngine;
  bool local = false;
};
constexpr auto describe(const ProvisionRequest*) {
  using R = ProvisionRequest;
  return keys(key("name", &R::name), key("template", &R::templateName), key("domains", &R::domains, Empty::Omit),
              key("php_version", &R::phpVersion, Empty::Omit), key("db_engine", &R::dbEngine, Empty::Omit),
              key("local", &R::local, Empty::Omit));
}

struct ProvisionResult {
  std::string name;
  std::string templateName;  // "template"
  std::vector<std::string> domains;
  std::string root;
  std::string url, adminUrl, adminUser, adminPassword, dbName, dbUser;
  std::vector<std::string> notes;
};
constexpr auto describe(const ProvisionResult*) {
  using R = ProvisionResult;
  constexpr auto kO = Empty::Omit;
  return keys(key("name", &R::name), key("template", &R::templateName), key("domains", &R::domains),
              key("root", &R::root), key("url", &R::url, kO), key("admin_url", &R::adminUrl, kO),
              key("admin_user", &R::adminUser, kO), key("admin_password", &R::adminPassword, kO),
              key("db_name", &R::dbName, kO), key("db_user", &R::dbUser, kO), key("notes", &R::notes, kO));
}

}  // namespace qova::wire
