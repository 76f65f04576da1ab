// Routes of the log index, the audit log and the raw log files. The first
// three ask the store through their operations; the log list and the raw
// log read the log folder themselves.
#include <algorithm>
#include <charconv>
#include <filesystem>

#include "api/routes.h"
#include "platform/readfile.h"

namespace qova::api::detail {
namespace {

constexpr int64_t kSearchLimit = 200;
constexpr int64_t kAuditLimit = 100;
constexpr int64_t kRawLines = 200;
constexpr std::string_view kLogSuffix = ".log";

bool hasLogDir(const Deps& deps) { return !deps.LogDir.empty(); }

// An empty list travels as null, whichever form the operation gave.
template <class T>
Json nullable(const List<T>& list) {
  if (!list || list->empty()) return nullptr;
  return wire::encode(list);
}

template <class T>
void listReply(Response& res, const Result<List<T>>& got) {
  if (!got) return writeErr(res, 500, got.error());
  writeJSON(res, 200, sortedObject({{"entries", nullable(*got)}}));
}

void searchLogs(Api& api, Request& req, Response& res) {
  LogFilter filter{.Q = req.query("q"),
                   .Component = req.query("component"),
                   .Level = req.query("level"),
                   .RequestID = req.query("request_id"),
                   .Limit = queryInt(req, "limit", kSearchLimit)};
  listReply(res, api.deps.SearchLogs(filter));
}

void requestTimeline(Api& api, Request& req, Response& res) {
  auto got = api.deps.RequestTimeline(req.param("id"));
  // A prefix that is too short or names several requests is the caller's to mend.
  if (!got && got.error().kind() == ErrorKind::Invalid) return writeErr(res, 400, got.error());
  listReply(res, got);
}

void listLogFiles(Api& api, Request&, Response& res) {
  writeJSON(res, 200, sortedObject({{"logs", wire::encode(listLogs(api.deps.LogDir))}}));
}

void auditLog(Api& api, Request& req, Response& res) {
  listReply(res, api.deps.AuditLog(queryInt(req, "limit", kAuditLimit)));
}

// Always 200: a refused name or a missing file is told in the body.
void rawLog(Api& api, Request& req, Response& res) {
  std::string body;
  for (const std::string& line : readLog(api.deps.LogDir, req.param("name"), queryInt(req, "lines", kRawLines))) {
    body += line;
    body += '\n';
  }
  res.status = 200;
  res.setHeader("Content-Type", std::string(kTextContentType));
  res.body = std::move(body);
}

constexpr Route kRoutes[] = {
    {"GET", "/api/logs/search", searchLogs, needs<&Deps::SearchLogs>},
    {"GET", "/api/logs/request/{id}", requestTimeline, needs<&Deps::RequestTimeline>},
    {"GET", "/api/logs", listLogFiles, hasLogDir},
    {"GET", "/api/audit", auditLog, needs<&Deps::AuditLog>},
    {"GET", "/api/logs/{name}", rawLog, hasLogDir},
};

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

int64_t queryInt(const Request& req, std::string_view key, int64_t def) {
  const std::string v = req.query(key);
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return def;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  return out;
}

bool safeLogName(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  // A control character has no business in a log file's name, and would
  // travel into the reply and the caller's terminal.
  if (std::any_of(name.begin(), name.end(), isControl)) return false;
  return name.ends_with(kLogSuffix);
}

List<std::string> listLogs(const std::string& directory) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(kLogSuffix)) names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> readLog(const std::string& directory, std::string_view name, int64_t lines) {
  if (!safeLogName(name)) return {std::string(kInvalidLogName)};
  // Regular files only, and a link planted in the folder is never followed.
  auto file = platform::ReadOnlyFile::open((std::filesystem::path(directory) / name).string(),
                                           {.noFollow = true, .regularOnly = true});
  if (!file) return {std::string(kLogNotAvailable) + file.error().message()};
  auto info = file->info();
  if (!info) return {};
  const uint64_t start = info->size > kRawLogBytes ? info->size - kRawLogBytes : 0;
  std::string text;
  if (auto ok = file->readAt(start, static_cast<size_t>(info->size - start), text); !ok && info->size > start)
    return {};
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    if (nl != std::string::npos && line.ends_with('\r')) line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (lines > 0 && static_cast<uint64_t>(lines) < out.size()) out.erase(out.begin(), out.end() - lines);
  return out;
}

std::span<const Route> logRoutes() { return kRoutes; }

}  // namespace qova::api::detail
