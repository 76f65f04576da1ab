/*
 * Turns a manifest document into a list of Artifact entries and back, and picks entries from that
 * list. Reading goes from parseManifest through readArtifact to the typed field readers, and the
 * first error stops it, so a caller gets the whole list or none. Writing goes through
 * writeArtifact in a fixed key order, which lets two catalogues be compared as text. Lookups scan
 * the list from the front and return copies, so list order decides which of several matching
 * entries wins.
 */
#include "components/manifest.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace qova::components {
namespace {

using json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The filter shared by the lookups. Arguments are compared as they are, so an empty os or arch
// matches only an entry whose field is empty, not every platform.
bool matches(const Artifact& a, std::string_view component, std::string_view os, std::string_view arch) {
  return a.Component == component && a.OS == os && a.Arch == arch;
}

bool hasChannel(const Artifact& a, std::string_view channel) {
  return std::find(a.Channels.begin(), a.Channels.end(), channel) != a.Channels.end();
}

// Either letter case passes and is kept as written. The length follows from the digest: 256 bits
// at 4 bits a character make 64 characters.
bool isHexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A text field: absent or null is empty; any other non-text type is refused.
Status readText(const json& obj, const char* key, std::string& out) {
  // When the key is absent or null, out is left untouched; it ends up empty because readArtifact
  // passes fields of a fresh Artifact.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(ErrorKind::Invalid, "{}: want a text, got {}", key, it->type_name());
  out = it->get<std::string>();
  return {};
}

Status readList(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(ErrorKind::Invalid, "{}: want a list, got {}", key, it->type_name());
  for (const auto& v : *it) {
    // Null is accepted for the whole list but not for an item: ["latest", null] is refused with
    // "got null". Items read before the bad one stay in out, which readArtifact then discards with
    // the entry.
    if (!v.is_string()) return fail(ErrorKind::Invalid, "{}: want a list of texts, got {}", key, v.type_name());
    out.push_back(v.get<std::string>());
  }
  return {};
}

// The keys the reader takes, each with the field it fills.
struct TextField {
  const char* key;
  // A pointer to member, so one loop can fill different fields of the same Artifact.
  std::string Artifact::*field;
};
struct ListField {
  const char* key;
  std::vector<std::string> Artifact::*field;
};

Result<Artifact> readArtifact(const json& obj) {
  if (!obj.is_object()) return fail(ErrorKind::Invalid, "want an object, got {}", obj.type_name());
  Artifact a;
  // A new text field needs a row here and a line in writeArtifact. Left out here, its key is
  // silently ignored on reading.
  const TextField texts[] = {
      {"component", &Artifact::Component},
      {"version", &Artifact::Version},
      {"os", &Artifact::OS},
      {"arch", &Artifact::Arch},
      {"url", &Artifact::URL},
      {"source", &Artifact::Source},
      {"sha256", &Artifact::SHA256},
      {"archive", &Artifact::Archive},
      {"strip_prefix", &Artifact::StripPrefix},
      {"exe", &Artifact::Exe},
      {"license", &Artifact::License},
      {"source_url", &Artifact::SourceURL},
      {"delivery", &Artifact::Delivery},
      {"system_conf_dir", &Artifact::SystemConfDir},
  };
  for (const auto& f : texts) {
    if (auto st = readText(obj, f.key, a.*f.field); !st) return fail(st.error());
  }
  const ListField lists[] = {{"channels", &Artifact::Channels}, {"system_bins", &Artifact::SystemBins}};
  for (const auto& f : lists) {
    if (auto st = readList(obj, f.key, a.*f.field); !st) return fail(st.error());
  }
  // An empty digest is allowed through and leaves Verified() false; only a non-empty one must have
  // the right form.
  if (!a.SHA256.empty() && !isHexDigest(a.SHA256)) {
    return fail(ErrorKind::Invalid, "invalid sha256 {} (want 64 hexadecimal characters)", quote(a.SHA256));
  }
  return a;
}

void putText(OrderedJson& j, const char* key, const std::string& value, bool omitEmpty) {
  if (omitEmpty && value.empty()) return;
  j[key] = value;
}
// An empty list is left out, so a document with "channels": [] and one without the key produce the
// same text.
void putList(OrderedJson& j, const char* key, const std::vector<std::string>& value) {
  if (value.empty()) return;
  j[key] = value;
}

// OrderedJson keeps insertion order, so the order of these calls is the key order of the output. A
// field missing here would also be invisible to Manager::sameManifest, and a refresh changing only
// that field would report no change.
OrderedJson writeArtifact(const Artifact& a) {
  OrderedJson j = OrderedJson::object();
  putText(j, "component", a.Component, false);
  putText(j, "version", a.Version, false);
  putText(j, "os", a.OS, false);
  putText(j, "arch", a.Arch, false);
  putList(j, "channels", a.Channels);
  putText(j, "url", a.URL, false);
  putText(j, "source", a.Source, true);
  putText(j, "sha256", a.SHA256, false);
  putText(j, "archive", a.Archive, false);
  putText(j, "strip_prefix", a.StripPrefix, false);
  putText(j, "exe", a.Exe, false);
  putText(j, "license", a.License, true);
  putText(j, "source_url", a.SourceURL, true);
  putText(j, "delivery", a.Delivery, true);
  putList(j, "system_bins", a.SystemBins);
  putText(j, "system_conf_dir", a.SystemConfDir, true);
  return j;
}

}  // namespace

std::optional<Artifact> Manifest::Find(std::string_view component, std::string_view os, std::string_view arch) const {
  // Stops at the first match, which is the newest build as long as the list keeps its newest-first
  // order.
  for (const auto& a : Artifacts) {
    if (matches(a, component, os, arch)) return a;
  }
  return std::nullopt;
}

std::optional<Artifact> Manifest::findVersion(std::string_view component, std::string_view version, std::string_view os,
                                              std::string_view arch) const {
  for (const auto& a : Artifacts) {
    if (matches(a, component, os, arch) && a.Version == version) return a;
  }
  return std::nullopt;
}

// Several versions may list the same channel; the one nearest the front is taken.
std::optional<Artifact> Manifest::findChannel(std::string_view component, std::string_view channel, std::string_view os,
                                              std::string_view arch) const {
  for (const auto& a : Artifacts) {
    if (matches(a, component, os, arch) && hasChannel(a, channel)) return a;
  }
  return std::nullopt;
}

std::string choicesText(const std::vector<Artifact>& versions) {
  if (versions.empty()) return "this platform has no build of it";
  std::vector<std::string> items;
  for (const auto& a : versions) {
    std::string item = a.Version;
    // The channels part is added only when there are some, so a version without channels appears
    // as its bare number.
    if (!a.Channels.empty()) item += " (channels: " + join(a.Channels, ", ") + ")";
    items.push_back(std::move(item));
  }
  return "this platform has: " + join(items, ", ");
}

std::optional<Artifact> Manifest::Resolve(std::string_view component, std::string_view selector, std::string_view os,
                                          std::string_view arch) const {
  // Take 8.4.1 (latest), 8.3.9 (lts) and 8.2.20, in that order. An empty selector gives 8.4.1,
  // "lts" matches no version and then finds 8.3.9 by channel, and "8.3" gives nothing because
  // prefixes are not tried.
  if (selector.empty()) {
    if (auto a = findChannel(component, "latest", os, arch)) return a;
    return Find(component, os, arch);
  }
  // Versions are tried before channels, so a channel that happens to be spelled like an existing
  // version cannot hide that version.
  if (auto a = findVersion(component, selector, os, arch)) return a;
  return findChannel(component, selector, os, arch);
}

std::vector<Artifact> Manifest::Versions(std::string_view component, std::string_view os, std::string_view arch) const {
  std::vector<Artifact> out;
  for (const auto& a : Artifacts) {
    if (matches(a, component, os, arch)) out.push_back(a);
  }
  return out;
}

Result<Manifest> parseManifest(std::string_view document) {
  json doc;
  // The JSON library reports malformed input by throwing; it is caught here so that callers see
  // only a Result.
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
    auto a = readArtifact((*list)[i]);
    // Positions in errors count from 1, so a fault in the first entry reads "artifact 1". One bad
    // entry refuses the whole document.
    if (!a) return wrap(a.error(), "artifact {}", i + 1);
    m.Artifacts.push_back(std::move(*a));
  }
  return m;
}

std::string manifestJson(const std::vector<Artifact>& artifacts) {
  // Created explicitly as an array, so an empty catalogue is written as an empty list and not as
  // null.
  OrderedJson list = OrderedJson::array();
  for (const auto& a : artifacts) list.push_back(writeArtifact(a));
  OrderedJson doc = OrderedJson::object();
  doc["artifacts"] = std::move(list);
  // Texts built in code may hold bad UTF-8; replace it rather than throw.
  return doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace qova::components
