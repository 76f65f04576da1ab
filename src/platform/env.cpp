#include "platform/env.h"

#include <unordered_map>

#include "base/text.h"

namespace qova::platform {

std::string_view env_name(std::string_view entry) {
  if (entry.empty()) return {};
  size_t eq = entry.find('=', 1);
  if (eq == std::string_view::npos) return {};
  return entry.substr(0, eq);
}

std::vector<std::string> merge_env(const std::vector<std::string>& base, const std::vector<std::string>& extra,
                                   bool case_insensitive) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  std::unordered_map<std::string, size_t> slot;  // name key -> index in out
  auto add = [&](const std::string& entry) {
    std::string_view name = env_name(entry);
    if (name.empty()) return;
    std::string key = case_insensitive ? to_upper(name) : std::string(name);
    auto [it, fresh] = slot.try_emplace(key, out.size());
    if (fresh) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  };
  for (const auto& e : base) add(e);
  for (const auto& e : extra) add(e);
  return out;
}

namespace {

bool ends_with_fold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equal_fold(s.substr(s.size() - suffix.size()), suffix);
}

bool has_extension(std::string_view name, const SearchRules& rules) {
  size_t slash = name.find_last_of(rules.path_separator == '\\' ? std::string_view("\\/") : std::string_view("/"));
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot != std::string_view::npos && dot > 0;
}

}  // namespace

std::vector<std::string> search_candidates(std::string_view name, std::string_view path_list,
                                           const SearchRules& rules) {
  std::vector<std::string> names;
  if (!rules.suffix.empty() && !ends_with_fold(name, rules.suffix)) {
    names.push_back(std::string(name) + std::string(rules.suffix));
    if (has_extension(name, rules)) names.emplace_back(name);
  } else {
    names.emplace_back(name);
  }
  std::vector<std::string> out;
  if (path_list.empty()) return out;
  for (const auto& dir_raw : split(path_list, std::string_view(&rules.list_separator, 1))) {
    std::string dir = dir_raw.empty() ? "." : dir_raw;
    // Windows PATH entries may be quoted.
    if (rules.path_separator == '\\' && dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    for (const auto& n : names) {
      std::string path = dir;
      if (path.back() != rules.path_separator && !(rules.path_separator == '\\' && path.back() == '/')) {
        path += rules.path_separator;
      }
      out.push_back(path + n);
    }
  }
  return out;
}

std::optional<std::string> search_path(std::string_view name, std::string_view path_list, const SearchRules& rules,
                                       const std::function<bool(const std::string&)>& usable) {
  for (auto& candidate : search_candidates(name, path_list, rules)) {
    if (usable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace qova::platform
