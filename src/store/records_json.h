// JSON forms of the records that the API and its client exchange, with the
// keys both sides read and write: AuditEntry, LogEntry and RaftEntry. Keys
// come out in field order, so these work with nlohmann::ordered_json as well
// as nlohmann::json. Fields marked "omitted when empty" are left out for an
// empty text or a zero number; reading accepts their absence.
#pragma once

#include <nlohmann/json.hpp>

#include "store/records.h"

namespace qova::store {

namespace json_detail {

template <class J, class T>
void put_nonempty(J& j, const char* key, const T& value) {
  if (value != T{}) j[key] = value;
}

template <class J, class T>
void get_optional(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace json_detail

template <class J>
void to_json(J& j, const AuditEntry& e) {
  j = J::object();
  j["id"] = e.ID;
  j["ts"] = e.TS;
  j["actor"] = e.Actor;
  j["action"] = e.Action;
  json_detail::put_nonempty(j, "detail", e.Detail);
}

template <class J>
void from_json(const J& j, AuditEntry& e) {
  e = AuditEntry{};
  json_detail::get_optional(j, "id", e.ID);
  json_detail::get_optional(j, "ts", e.TS);
  json_detail::get_optional(j, "actor", e.Actor);
  json_detail::get_optional(j, "action", e.Action);
  json_detail::get_optional(j, "detail", e.Detail);
}

template <class J>
void to_json(J& j, const LogEntry& e) {
  j = J::object();
  j["id"] = e.ID;
  j["ts"] = e.TS;
  j["component"] = e.Component;
  j["stream"] = e.Stream;
  json_detail::put_nonempty(j, "level", e.Level);
  json_detail::put_nonempty(j, "request_id", e.RequestID);
  json_detail::put_nonempty(j, "status", e.Status);
  json_detail::put_nonempty(j, "method", e.Method);
  json_detail::put_nonempty(j, "host", e.Host);
  json_detail::put_nonempty(j, "uri", e.URI);
  json_detail::put_nonempty(j, "message", e.Message);
}

template <class J>
void from_json(const J& j, LogEntry& e) {
  e = LogEntry{};
  json_detail::get_optional(j, "id", e.ID);
  json_detail::get_optional(j, "ts", e.TS);
  json_detail::get_optional(j, "component", e.Component);
  json_detail::get_optional(j, "stream", e.Stream);
  json_detail::get_optional(j, "level", e.Level);
  json_detail::get_optional(j, "request_id", e.RequestID);
  json_detail::get_optional(j, "status", e.Status);
  json_detail::get_optional(j, "method", e.Method);
  json_detail::get_optional(j, "host", e.Host);
  json_detail::get_optional(j, "uri", e.URI);
  json_detail::get_optional(j, "message", e.Message);
}

template <class J>
void to_json(J& j, const RaftEntry& e) {
  j = J::object();
  j["index"] = e.Index;
  j["term"] = e.Term;
  j["kind"] = e.Kind;
  j["data"] = e.Data;
}

template <class J>
void from_json(const J& j, RaftEntry& e) {
  e = RaftEntry{};
  json_detail::get_optional(j, "index", e.Index);
  json_detail::get_optional(j, "term", e.Term);
  json_detail::get_optional(j, "kind", e.Kind);
  json_detail::get_optional(j, "data", e.Data);
}

}  // namespace qova::store
