// Package wire holds the records that travel through the JSON API and the one
// codec that writes and reads them, used alike by the daemon's routes and by
// the API client. It depends on nothing of the daemon: no configuration, no
// orchestrator, no store.
//
// A record describes its JSON keys once, beside its definition:
//
//   struct PeerInfo { std::string name; std::string url; };
//   constexpr auto describe(const PeerInfo*) {
//     return keys(key("name", &PeerInfo::name), key("url", &PeerInfo::url));
//   }
//
// `encode` writes the keys in that order; `decode` reads them back. Fields
// without a key stay out of the JSON entirely.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qova::wire {

using Json = nlohmann::ordered_json;

// A list that an operation may return as "no list at all": written as null,
// an empty list as [].
template <class T>
using List = std::optional<std::vector<T>>;

// Any JSON value carried through unchanged, held as its text ("" for none).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// Who writes the record. The daemon leaves out the keys its record marks as
// omitted when empty; the client, writing a record it read back out (its
// --json output), writes those keys too, with an empty list as null because
// it cannot tell an empty list from one that was never sent.
enum class Form { Daemon, Client };

// What a key does when its value is empty (text "", false, 0, an empty list).
enum class Empty {
  Keep,        // always written; an empty list as []
  Null,        // always written; an empty list as null
  Omit,        // left out in both forms
  OmitDaemon,  // left out by the daemon, always written by the client
};

template <class T, class M>
struct Key {
  std::string_view name;
  M T::*member;
  Empty empty = Empty::Keep;
};

template <class T, class M>
constexpr Key<T, M> key(std::string_view name, M T::*member, Empty empty = Empty::Keep) {
  return {name, member, empty};
}

template <class... K>
constexpr auto keys(K... k) {
  return std::tuple<K...>{k...};
}

// A record is described when `describe(const T*)` is found for it.
template <class T>
concept Described = requires(const T* p) { describe(p); };

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class V>
bool isEmpty(const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<V>) {
    return v == 0;
  } else if constexpr (std::is_same_v<V, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<V, RawJson>) {
    return v.text.empty();
  } else if constexpr (IsVector<V>::value) {
    return v.empty();
  } else if constexpr (IsOptional<V>::value) {
    return !v || isEmpty(*v);
  } else {
    return false;  // records are never empty
  }
}

// Reading failures inside the package; `decode` turns them into errors.
struct Refused {
  std::string message;
};

// "text", "boolean", "number", "list", "object" or "null".
const char* typeName(const Json& j);
[[noreturn]] void refuse(const Json& j, std::string_view key, std::string_view want);
// The member `key` of an object (exact match, else ASCII case-blind, the
// last such member winning), or nullptr when absent or null.
const Json* member(const Json& obj, std::string_view key);
void expectObject(const Json& j, std::string_view key);
Json rawValue(const RawJson& raw);

}  // namespace detail

template <class V>
Json encodeValue(const V& v, Form form, bool nullWhenEmpty);

// The JSON object of a record, its keys in description order.
template <Described T>
Json encode(const T& record, Form form = Form::Daemon) {
  Json j = Json::object();
  std::apply(
      [&](const auto&... k) {
        auto put = [&](const auto& k1) {
          const auto& v = record.*(k1.member);
          bool empty = detail::isEmpty(v);
          if (empty && (k1.empty == Empty::Omit || (k1.empty == Empty::OmitDaemon && form == Form::Daemon))) return;
          bool nullEmpty = k1.empty == Empty::Null || form == Form::Client;
          j[std::string(k1.name)] = encodeValue(v, form, nullEmpty);
        };
        (put(k), ...);
      },
      describe(static_cast<const T*>(nullptr)));
  return j;
}

template <class V>
Json encodeValue(const V& v, Form form, bool nullWhenEmpty) {
  if constexpr (Described<V>) {
    return encode(v, form);
  } else if constexpr (std::is_same_v<V, RawJson>) {
    return detail::rawValue(v);
  } else if constexpr (std::is_same_v<V, Json>) {
    return v;
  } else if constexpr (detail::IsVector<V>::value) {
    if (v.empty() && nullWhenEmpty) return Json(nullptr);
    Json out = Json::array();
    for (const auto& item : v) out.push_back(encodeValue(item, form, false));
    return out;
  } else if constexpr (detail::IsOptional<V>::value) {
    if (!v) return Json(nullptr);
    return encodeValue(*v, form, false);
  } else {
    return Json(v);
  }
}

// A list as JSON: null for no list at all, else each element's form.
template <class T>
Json encode(const List<T>& list, Form form = Form::Daemon) {
  return encodeValue(list, form, false);
}
template <class T>
Json encode(const std::vector<T>& list, Form form = Form::Daemon) {
  return encodeValue(list, form, false);
}

template <class V>
void decodeValue(const Json& j, V& out, std::string_view key);

namespace detail {

template <Described T>
void decodeRecord(const Json& j, T& out, std::string_view key) {
  expectObject(j, key);
  std::apply(
      [&](const auto&... k) {
        auto get = [&](const auto& k1) {
          if (const Json* v = member(j, k1.name)) decodeValue(*v, out.*(k1.member), k1.name);
        };
        (get(k), ...);
      },
      describe(static_cast<const T*>(nullptr)));
}

}  // namespace detail

// Reads one value. Null leaves the value empty; a value of the wrong JSON
// type is refused naming the key.
template <class V>
void decodeValue(const Json& j, V& out, std::string_view key) {
  if constexpr (Described<V>) {
    detail::decodeRecord(j, out, key);
  } else if constexpr (std::is_same_v<V, RawJson>) {
    out.text = j.is_null() ? std::string() : j.dump();
  } else if constexpr (std::is_same_v<V, Json>) {
    out = j;
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (j.is_null()) return;
    if (!j.is_string()) detail::refuse(j, key, "text");
    out = j.template get<std::string>();
  } else if constexpr (std::is_same_v<V, bool>) {
    if (j.is_null()) return;
    if (!j.is_boolean()) detail::refuse(j, key, "a boolean");
    out = j.template get<bool>();
  } else if constexpr (std::is_integral_v<V>) {
    if (j.is_null()) return;
    if (j.is_number_unsigned()) {
      auto u = j.template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<V>::max())) detail::refuse(j, key, "an integer in range");
      out = static_cast<V>(u);
      return;
    }
    if (!j.is_number_integer()) detail::refuse(j, key, "an integer");
    auto s = j.template get<int64_t>();
    if (s < static_cast<int64_t>(std::numeric_limits<V>::min()) ||
        s > static_cast<int64_t>(std::numeric_limits<V>::max()))
      detail::refuse(j, key, "an integer in range");
    out = static_cast<V>(s);
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    out.clear();
    if (j.is_null()) return;
    if (!j.is_array()) detail::refuse(j, key, "a list of texts");
    for (const auto& item : j) {
      std::string s;
      decodeValue(item, s, key);
      out.push_back(std::move(s));
    }
  } else if constexpr (detail::IsVector<V>::value) {
    out.clear();
    if (j.is_null()) return;
    if (!j.is_array()) detail::refuse(j, key, "a list");
    for (const auto& item : j) {
      typename V::value_type value{};
      decodeValue(item, value, key);
      out.push_back(std::move(value));
    }
  } else if constexpr (detail::IsOptional<V>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    typename V::value_type value{};
    decodeValue(j, value, key);
    out = std::move(value);
  } else {
    static_assert(sizeof(V) == 0, "no JSON form for this type");
  }
}

// Reads a decoded JSON value into a record (or list, or scalar). A key
// matches exactly or else without regard to ASCII case; absent keys and null
// leave a field as it was; unknown keys are ignored. Error (ErrorKind::Invalid):
// `key "<name>": want <type>, got <type>`, where `root` names the value
// itself. On failure `out` may be partly filled.
template <class V>
Status decode(const Json& j, V& out, std::string_view root = "body") {
  try {
    decodeValue(j, out, root);
    return {};
  } catch (const detail::Refused& r) {
    return fail(ErrorKind::Invalid, "{}", r.message);
  }
}

// How deeply arrays and objects may nest in a text that parse reads.
inline constexpr int kMaxJsonDepth = 64;

// Reads the first JSON value of a text (anything after it is ignored).
// Errors: an empty text or one that is not JSON, with the parser's message;
// a value nested deeper than kMaxJsonDepth, refused before any of it is
// built (deep nesting costs memory out of all proportion to the text).
Result<Json> parse(std::string_view text);

// Parses a request body and decodes it into a record.
template <class V>
Status decodeText(std::string_view text, V& out) {
  auto j = parse(text);
  if (!j) return std::unexpected(j.error());
  return decode(*j, out);
}

// The JSON text of a reply: two-space indentation, "<", ">", "&" and the
// line and paragraph separators escaped so the text is safe inside HTML,
// one newline at the end.
std::string replyText(const Json& value);
// The same escaping over compact JSON text, without the newline.
std::string htmlSafe(std::string_view json);

// An object built ad hoc for one reply: its keys in ascending byte order.
Json sortedObject(std::vector<std::pair<std::string, Json>> members);

}  // namespace qova::wire

// nlohmann's conversion hooks for every described record, so `Json(record)`
// and `json.get<Record>()` go through the same codec.
namespace qova::wire {

template <Described T>
void to_json(Json& j, const T& record) {
  j = encode(record);
}
template <Described T>
void to_json(nlohmann::json& j, const T& record) {
  j = nlohmann::json::parse(encode(record).dump());
}
template <Described T>
void from_json(const Json& j, T& record) {
  record = T{};
  if (auto ok = decode(j, record); !ok) throw std::invalid_argument(ok.error().message());
}
template <Described T>
void from_json(const nlohmann::json& j, T& record) {
  from_json(Json::parse(j.dump()), record);
}

}  // namespace qova::wire
