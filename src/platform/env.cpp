/*
 * Builds environment lists for child processes and candidate paths for program lookup, working on
 * strings alone. mergeEnv identifies entries by what envName returns, so a change there alters
 * which entries are dropped or replaced. searchPath walks the list from searchCandidates in order
 * and leaves the judgement of each path to the caller's callback.
 */
#include "platform/env.h"

#include <unordered_map>

#include "base/text.h"

namespace qova::platform {

std::string_view envName(std::string_view entry) {
  if (entry.empty()) return {};
  size_t eq = entry.find('=', 1);
  if (eq == std::string_view::npos) return {};
  return entry.substr(0, eq);
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra,
                                  bool caseInsensitive) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  std::unordered_map<std::string, size_t> slot;  // name key -> index in out
  auto add = [&](const std::string& entry) {
    std::string_view name = envName(entry);
    if (name.empty()) return;
    std::string key = caseInsensitive ? toUpper(name) : std::string(name);
    // The index is stored only for a new key. Without case, "Path=a", "TEMP=b" and then "PATH=c"
    // give "PATH=c", "TEMP=b": the later entry brings its own spelling too.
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

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalFold(s.substr(s.size() - suffix.size()), suffix);
}

bool hasExtension(std::string_view name, const SearchRules& rules) {
  size_t slash = name.find_last_of(rules.pathSeparator == '\\' ? std::string_view("\\/") : std::string_view("/"));
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A leading dot is no extension, so ".tool" has none while "npm.cmd" does.
  return dot != std::string_view::npos && dot > 0;
}

}  // namespace

std::vector<std::string> searchCandidates(std::string_view name, std::string_view pathList, const SearchRules& rules) {
  std::vector<std::string> names;
  if (!rules.suffix.empty() && !endsWithFold(name, rules.suffix)) {
    // With ".exe", "tool" gives only "tool.exe", "npm.cmd" gives "npm.cmd.exe" and then "npm.cmd",
    // and "TOOL.EXE" stays as it is.
    names.push_back(std::string(name) + std::string(rules.suffix));
    if (hasExtension(name, rules)) names.emplace_back(name);
  } else {
    names.emplace_back(name);
  }
  std::vector<std::string> out;
  // An empty list yields no candidates, not the working folder.
  if (pathList.empty()) return out;
  for (const auto& dirRaw : split(pathList, std::string_view(&rules.listSeparator, 1))) {
    std::string dir = dirRaw.empty() ? "." : dirRaw;
    // Windows PATH entries may be quoted.
    if (rules.pathSeparator == '\\' && dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    // All names are tried in one folder before the next, so folder order outranks the suffix
    // preference.
    for (const auto& n : names) {
      std::string path = dir;
      if (path.back() != rules.pathSeparator && !(rules.pathSeparator == '\\' && path.back() == '/')) {
        path += rules.pathSeparator;
      }
      out.push_back(path + n);
    }
  }
  return out;
}

std::optional<std::string> searchPath(std::string_view name, std::string_view pathList, const SearchRules& rules,
                                      const std::function<bool(const std::string&)>& usable) {
  for (auto& candidate : searchCandidates(name, pathList, rules)) {
    if (usable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace qova::platform
