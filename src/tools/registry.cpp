// The built-in add-on tool catalogue and its JSON form.

#include "base/text.h"
#include "components/digest.h"
#include "platform/platform.h"
#include "tools/tools.h"

namespace qova::tools {

namespace {

// Adminer's digest is left empty until the release file has been checked
// by hand: an empty digest refuses downloads and lets only an offline copy
// in, so an unverified file from the network is never served.
constexpr std::string_view kBuiltin = R"qova({
  "_comment": "php-file tools are served through the PHP backend under /<name>/ on the tools listener; external tools are listed but not served; source is looked up in the sources directory for offline installs; sha256 is enforced when set.",
  "tools": [
    {
      "name": "adminer",
      "title": "Adminer",
      "description": "Single-file database manager (PostgreSQL, MySQL, SQLite, ...).",
      "kind": "php-file",
      "source": "adminer-5.4.2.php",
      "url": "https://github.com/vrana/adminer/releases/download/v5.4.2/adminer-5.4.2.php"
    },
    {
      "name": "pgadmin",
      "title": "pgAdmin 4",
      "description": "Full PostgreSQL admin suite (desktop/web installer; managed out-of-band).",
      "kind": "external",
      "source": "pgadmin4-9.15-x64.exe"
    }
  ]
})qova";

// On Linux Adminer comes from the distribution's package, like the stack's
// servers: the package's file is trusted as the system's own, nothing is
// downloaded.
constexpr std::string_view kLinuxAdminer = R"qova({
      "name": "adminer",
      "title": "Adminer",
      "description": "Single-file database manager (PostgreSQL, MySQL, SQLite, ...).",
      "kind": "php-file",
      "delivery": "system",
      "system_files": ["/usr/share/adminer/adminer.php"],
      "package": "adminer"
    })qova";

template <class J>
void writeTool(J& j, const Tool& t) {
  j = J::object();
  j["name"] = t.Name;
  j["title"] = t.Title;
  j["description"] = t.Description;
  j["kind"] = t.Kind;
  if (!t.Source.empty()) j["source"] = t.Source;
  if (!t.URL.empty()) j["url"] = t.URL;
  if (!t.SHA256.empty()) j["sha256"] = t.SHA256;
  if (!t.Delivery.empty()) j["delivery"] = t.Delivery;
  if (!t.systemFiles.empty()) j["system_files"] = t.systemFiles;
  if (!t.package.empty()) j["package"] = t.package;
}

std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();  // throws type_error for a non-text value
}

}  // namespace

void to_json(nlohmann::json& j, const Tool& t) { writeTool(j, t); }
void to_json(nlohmann::ordered_json& j, const Tool& t) { writeTool(j, t); }

void from_json(const nlohmann::json& j, Tool& t) {
  t.Name = textOf(j, "name");
  t.Title = textOf(j, "title");
  t.Description = textOf(j, "description");
  t.Kind = textOf(j, "kind");
  t.Source = textOf(j, "source");
  t.URL = textOf(j, "url");
  t.SHA256 = textOf(j, "sha256");
  t.Delivery = textOf(j, "delivery");
  t.package = textOf(j, "package");
  t.systemFiles.clear();
  if (auto it = j.find("system_files"); it != j.end() && !it->is_null()) {
    t.systemFiles = it->get<std::vector<std::string>>();
  }
}

std::optional<Tool> Registry::Find(std::string_view name) const {
  for (const Tool& t : Tools) {
    if (t.Name == name) return t;
  }
  return std::nullopt;
}

Result<std::vector<Tool>> parseRegistry(std::string_view document) {
  try {
    auto doc = nlohmann::json::parse(document);
    if (!doc.is_object()) return fail("parse tools registry: not a JSON object");
    std::vector<Tool> out;
    auto it = doc.find("tools");
    if (it == doc.end() || it->is_null()) return out;
    if (!it->is_array()) return fail("parse tools registry: \"tools\" is not a list");
    for (const auto& entry : *it) out.push_back(entry.get<Tool>());
    return out;
  } catch (const std::exception& e) {
    return fail("parse tools registry: {}", e.what());
  }
}

Result<std::vector<Tool>> loadRegistry() { return parseRegistry(builtinRegistryDocument()); }

std::string_view builtinRegistryDocument() {
  if constexpr (platform::kOS != "linux") return kBuiltin;
  // The same catalogue with Adminer's entry in its Linux form.
  static const std::string kLinuxDocument = [] {
    std::string doc(kBuiltin);
    size_t start = doc.find("{\n      \"name\": \"adminer\"");
    size_t end = doc.find('}', start);
    return doc.replace(start, end - start + 1, kLinuxAdminer);
  }();
  return kLinuxDocument;
}

std::string sha256Hex(std::string_view bytes) {
  components::Sha256 h;
  h.update(bytes);
  return h.hex();
}

}  // namespace qova::tools
