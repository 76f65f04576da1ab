#include "wire/codec.h"

#include <algorithm>
#include <sstream>

#include "base/text.h"

namespace qova::wire {
namespace detail {

const char* typeName(const Json& j) {
  if (j.is_string()) return "text";
  if (j.is_boolean()) return "boolean";
  if (j.is_number()) return "number";
  if (j.is_array()) return "list";
  if (j.is_object()) return "object";
  return "null";
}

void refuse(const Json& j, std::string_view key, std::string_view want) {
  throw Refused{fmt::format("key {}: want {}, got {}", quote(key), want, typeName(j))};
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) {
    found = &*it;
  } else {
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      if (equalFold(it2.key(), key)) found = &it2.value();
    }
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

void expectObject(const Json& j, std::string_view key) {
  if (!j.is_null() && !j.is_object()) refuse(j, key, "an object");
}

Json rawValue(const RawJson& raw) {
  if (raw.text.empty()) return Json(nullptr);
  return Json::parse(raw.text, nullptr, false);
}

}  // namespace detail

namespace {

// The deepest nesting of the text's first value, counted up to one past
// `limit` (outside strings only; malformed text is left to the parser).
int nestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        if (--depth <= 0) return deepest;  // the first value ends here
        break;
      default:
        // A first value that is not an array or object nests nothing.
        if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') return 0;
    }
  }
  return deepest;
}

}  // namespace

Result<Json> parse(std::string_view text) {
  if (nestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return fail(ErrorKind::Invalid, "JSON nested deeper than {} levels", kMaxJsonDepth);
  }
  try {
    std::istringstream in{std::string(text)};
    Json value;
    in >> value;  // reads one value; anything after it is left unread
    return value;
  } catch (const std::exception& e) {
    std::string message = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!message.empty() && message.front() == '[') {
      if (auto end = message.find("] "); end != std::string::npos) message = message.substr(end + 2);
    }
    return fail(ErrorKind::Invalid, "{}", message);
  }
}

std::string htmlSafe(std::string_view raw) {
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
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string replyText(const Json& value) {
  std::string out = htmlSafe(value.dump(2, ' ', false, Json::error_handler_t::replace));
  out.push_back('\n');
  return out;
}

Json sortedObject(std::vector<std::pair<std::string, Json>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

}  // namespace qova::wire
