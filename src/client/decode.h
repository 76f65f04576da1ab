// Internal to the client package: reading reply values into records. A key
// matches exactly, else without regard to ASCII case; absent keys and null
// leave a field empty; unknown keys are ignored; a value of the wrong JSON
// type throws DecodeError, which `decode` turns into an error value (it
// never leaves the package).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "client/types.h"

namespace qova::client::detail {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "text", "boolean", "number", "list", "object" or "null".
const char* type_name(const Json& j);

// The member `key` of an object, or nullptr when absent or null.
const Json* member(const Json& obj, std::string_view key);

void read(const Json& j, std::string& out, std::string_view key);
void read(const Json& j, bool& out, std::string_view key);
void read(const Json& j, int64_t& out, std::string_view key);
void read(const Json& j, std::vector<std::string>& out, std::string_view key);

// Throws unless j is an object or null.
void expect_object(const Json& j, std::string_view key);

void read(const Json& j, ComponentReport& out, std::string_view key);
void read(const Json& j, PHPVersionReport& out, std::string_view key);
void read(const Json& j, ToolReport& out, std::string_view key);
void read(const Json& j, ComponentUpdate& out, std::string_view key);
void read(const Json& j, api::VersionInfo& out, std::string_view key);
void read(const Json& j, api::ComponentCatalog& out, std::string_view key);
void read(const Json& j, api::WorkerInfo& out, std::string_view key);
void read(const Json& j, api::CronInfo& out, std::string_view key);
void read(const Json& j, api::SecurityFinding& out, std::string_view key);
void read(const Json& j, Resources& out, std::string_view key);
void read(const Json& j, Recommendation& out, std::string_view key);
void read(const Json& j, SiteStatus& out, std::string_view key);
void read(const Json& j, PanelStatus& out, std::string_view key);

template <class T>
void read(const Json& j, std::vector<T>& out, std::string_view key) {
  out.clear();
  if (j.is_null()) return;
  if (!j.is_array()) throw DecodeError(fmt::format("key {}: want a list, got {}", quote(key), type_name(j)));
  for (const auto& item : j) {
    T value{};
    read(item, value, key);
    out.push_back(std::move(value));
  }
}

// null (or absent) keeps "no list"; [] gives an empty list.
template <class T>
void read(const Json& j, List<T>& out, std::string_view key) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  std::vector<T> items;
  read(j, items, key);
  out = std::move(items);
}

// Reads `obj[key]` into out when present and not null.
template <class T>
void field(const Json& obj, std::string_view key, T& out) {
  if (const Json* v = member(obj, key)) read(*v, out, key);
}

// Runs a reader over a whole reply; a DecodeError becomes
// "decode reply: <what>".
template <class F>
Status decode(F&& reader) {
  try {
    reader();
    return {};
  } catch (const DecodeError& e) {
    return fail(ErrorKind::Invalid, "decode reply: {}", e.what());
  } catch (const std::exception& e) {
    return fail(ErrorKind::Invalid, "decode reply: {}", e.what());
  }
}

}  // namespace qova::client::detail
