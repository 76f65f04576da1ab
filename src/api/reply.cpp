#include "api/reply.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "base/text.h"

namespace qova::api {

std::string json_text(const Json& value) {
  std::string raw = value.dump(2, ' ', false, Json::error_handler_t::replace);
  // Outside strings JSON never holds these characters, so escaping every
  // occurrence touches text values only.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

Json sorted_object(std::vector<std::pair<std::string, Json>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

void writeJSON(Response& res, int status, const Json& value) {
  res.set_header("Content-Type", std::string(kJsonContentType));
  res.status = status;
  res.body = json_text(value);
}

void writeErr(Response& res, int status, std::string_view message) {
  writeJSON(res, status, sorted_object({{"error", std::string(message)}}));
}

namespace {

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error wrong_type(std::string_view key, const Json& v, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", type_name(v), key, want),
               ErrorKind::Invalid);
}

struct Assign {
  std::string_view key;
  const Json& v;
  Status operator()(std::string* out) const {
    if (!v.is_string()) return std::unexpected(wrong_type(key, v, "string"));
    *out = v.get<std::string>();
    return {};
  }
  Status operator()(bool* out) const {
    if (!v.is_boolean()) return std::unexpected(wrong_type(key, v, "bool"));
    *out = v.get<bool>();
    return {};
  }
  Status operator()(std::optional<bool>* out) const {
    if (!v.is_boolean()) return std::unexpected(wrong_type(key, v, "bool"));
    *out = v.get<bool>();
    return {};
  }
  Status operator()(int64_t* out) const {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(wrong_type(key, v, "int64"));
      *out = static_cast<int64_t>(u);
      return {};
    }
    if (!v.is_number_integer()) return std::unexpected(wrong_type(key, v, "int64"));
    *out = v.get<int64_t>();
    return {};
  }
  Status operator()(std::vector<std::string>* out) const {
    if (!v.is_array()) return std::unexpected(wrong_type(key, v, "[]string"));
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (item.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!item.is_string()) return std::unexpected(wrong_type(key, item, "string"));
      items.push_back(item.get<std::string>());
    }
    *out = std::move(items);
    return {};
  }
};

}  // namespace

Result<Json> parse_body(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    Json value;
    in >> value;  // reads one value; anything after it is left unread
    return value;
  } catch (const std::exception& e) {
    std::string text = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!text.empty() && text.front() == '[') {
      if (auto end = text.find("] "); end != std::string::npos) text = text.substr(end + 2);
    }
    return fail(ErrorKind::Invalid, "{}", text);
  }
}

Status decode_body(std::string_view body, std::initializer_list<BodyField> fields) {
  auto parsed = parse_body(body);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& value = *parsed;
  if (value.is_null()) return {};
  if (!value.is_object())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into a request object", type_name(value));
  for (const auto& field : fields) {
    // An exact match wins over case-blind ones; among case-blind ones the
    // last member wins.
    const Json* chosen = nullptr;
    std::string chosen_key;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == field.key) {
        chosen = &it.value();
        chosen_key = it.key();
        break;
      }
      if (equal_fold(it.key(), field.key)) {
        chosen = &it.value();
        chosen_key = it.key();
      }
    }
    if (!chosen || chosen->is_null()) continue;
    auto ok = std::visit(Assign{field.key, *chosen}, field.target);
    if (!ok) return ok;
  }
  return {};
}

}  // namespace qova::api
