#include "components/manifest.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace qova::components {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

bool matches(const Artifact& a, std::string_view component, std::string_view os, std::string_view arch) {
  return a.Component == component && a.OS == os && a.Arch == arch;
}

bool has_channel(const Artifact& a, std::string_view channel) {
  return std::find(a.Channels.begin(), a.Channels.end(), channel) != a.Channels.end();
}

bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A text field: absent or null is empty; any other non-text type is refused.
Status read_text(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(ErrorKind::Invalid, "{}: want a text, got {}", key, it->type_name());
  out = it->get<std::string>();
  return {};
}

Status read_list(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(ErrorKind::Invalid, "{}: want a list, got {}", key, it->type_name());
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(ErrorKind::Invalid, "{}: want a list of texts, got {}", key, v.type_name());
    out.push_back(v.get<std::string>());
  }
  return {};
}

// The keys the reader takes, each with the field it fills.
struct TextField {
  const char* key;
  std::string Artifact::*field;
};
struct ListField {
  const char* key;
  std::vector<std::string> Artifact::*field;
};

Result<Artifact> read_artifact(const json& obj) {
  if (!obj.is_object()) return fail(ErrorKind::Invalid, "want an object, got {}", obj.type_name());
  Artifact a;
  const TextField texts[] = {
      {"component", &Artifact::Component}, {"version", &Artifact::Version},
      {"os", &Artifact::OS},               {"arch", &Artifact::Arch},
      {"url", &Artifact::URL},             {"source", &Artifact::Source},
      {"sha256", &Artifact::SHA256},       {"archive", &Artifact::Archive},
      {"strip_prefix", &Artifact::StripPrefix}, {"exe", &Artifact::Exe},
      {"license", &Artifact::License},      {"source_url", &Artifact::SourceURL},
      {"delivery", &Artifact::Delivery},    {"system_conf_dir", &Artifact::SystemConfDir},
  };
  for (const auto& f : texts) {
    if (auto st = read_text(obj, f.key, a.*f.field); !st) return fail(st.error());
  }
  const ListField lists[] = {{"channels", &Artifact::Channels}, {"system_bins", &Artifact::SystemBins}};
  for (const auto& f : lists) {
    if (auto st = read_list(obj, f.key, a.*f.field); !st) return fail(st.error());
  }
  if (!a.SHA256.empty() && !is_hex_digest(a.SHA256)) {
    return fail(ErrorKind::Invalid, "invalid sha256 {} (want 64 hexadecimal characters)", quote(a.SHA256));
  }
  return a;
}

void put_text(ordered_json& j, const char* key, const std::string& value, bool omit_empty) {
  if (omit_empty && value.empty()) return;
  j[key] = value;
}
void put_list(ordered_json& j, const char* key, const std::vector<std::string>& value) {
  if (value.empty()) return;
  j[key] = value;
}

ordered_json write_artifact(const Artifact& a) {
  ordered_json j = ordered_json::object();
  put_text(j, "component", a.Component, false);
  put_text(j, "version", a.Version, false);
  put_text(j, "os", a.OS, false);
  put_text(j, "arch", a.Arch, false);
  put_list(j, "channels", a.Channels);
  put_text(j, "url", a.URL, false);
  put_text(j, "source", a.Source, true);
  put_text(j, "sha256", a.SHA256, false);
  put_text(j, "archive", a.Archive, false);
  put_text(j, "strip_prefix", a.StripPrefix, false);
  put_text(j, "exe", a.Exe, false);
  put_text(j, "license", a.License, true);
  put_text(j, "source_url", a.SourceURL, true);
  put_text(j, "delivery", a.Delivery, true);
  put_list(j, "system_bins", a.SystemBins);
  put_text(j, "system_conf_dir", a.SystemConfDir, true);
  return j;
}

}  // namespace

std::optional<Artifact> Manifest::Find(std::string_view component, std::string_view os,
                                       std::string_view arch) const {
  for (const auto& a : Artifacts) {
    if (matches(a, component, os, arch)) return a;
  }
  return std::nullopt;
}

std::optional<Artifact> Manifest::FindVersion(std::string_view component, std::string_view version,
                                              std::string_view os, std::string_view arch) const {
  for (const auto& a : Artifacts) {
    if (matches(a, component, os, arch) && a.Version == version) return a;
  }
  return std::nullopt;
}

std::optional<Artifact> Manifest::FindChannel(std::string_view component, std::string_view channel,
                                              std::string_view os, std::string_view arch) const {
  for (const auto& a : Artifacts) {
    if (matches(a, component, os, arch) && has_channel(a, channel)) return a;
  }
  return std::nullopt;
}

std::optional<Artifact> Manifest::Resolve(std::string_view component, std::string_view selector,
                                          std::string_view os, std::string_view arch) const {
  if (selector.empty()) {
    if (auto a = FindChannel(component, "latest", os, arch)) return a;
    return Find(component, os, arch);
  }
  if (auto a = FindVersion(component, selector, os, arch)) return a;
  return FindChannel(component, selector, os, arch);
}

std::vector<Artifact> Manifest::Versions(std::string_view component, std::string_view os,
                                         std::string_view arch) const {
  std::vector<Artifact> out;
  for (const auto& a : Artifacts) {
    if (matches(a, component, os, arch)) out.push_back(a);
  }
  return out;
}

Result<Manifest> ParseManifest(std::string_view document) {
  json doc;
  try {
    doc = json::parse(document);
  } catch (const json::exception& e) {
    return fail(ErrorKind::Invalid, "{}", e.what());
  }
  if (!doc.is_object()) return fail(ErrorKind::Invalid, "manifest: want an object, got {}", doc.type_name());
  Manifest m;
  auto list = doc.find("artifacts");
  if (list == doc.end() || list->is_null()) return m;
  if (!list->is_array()) return fail(ErrorKind::Invalid, "artifacts: want a list, got {}", list->type_name());
  for (size_t i = 0; i < list->size(); ++i) {
    auto a = read_artifact((*list)[i]);
    if (!a) return wrap(a.error(), "artifact {}", i + 1);
    m.Artifacts.push_back(std::move(*a));
  }
  return m;
}

std::string ManifestJSON(const std::vector<Artifact>& artifacts) {
  ordered_json list = ordered_json::array();
  for (const auto& a : artifacts) list.push_back(write_artifact(a));
  ordered_json doc = ordered_json::object();
  doc["artifacts"] = std::move(list);
  // Texts built in code may hold bad UTF-8; replace it rather than throw.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace qova::components
