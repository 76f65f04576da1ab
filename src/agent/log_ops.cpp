// Request traces: a timeline by the whole request id or by a unique prefix
// of it, as the log search prints ids shortened.
#include "agent/agent.h"
#include "base/text.h"

namespace qova::agent {

namespace {

// Candidates named when a prefix is shared; one more is asked for to tell
// "these" from "these and more".
constexpr int64_t kCandidatesShown = 10;

}  // namespace

Result<std::vector<store::LogEntry>> Agent::requestTimeline(const std::string& id) {
  const std::string want(trimSpace(id));
  // A whole id wins over every id it begins, whatever its length: ids may
  // come from clients (X-Request-ID), not only from nginx.
  if (!want.empty()) {
    auto exact = store_.RequestTimeline(want);
    if (!exact) return std::unexpected(exact.error());
    if (!exact->empty()) return exact;
  }
  if (want.size() < kTracePrefixMin) {
    return fail(ErrorKind::Invalid, "request id {} is too short: give at least {} characters of it", quote(want),
                kTracePrefixMin);
  }
  // nginx writes ids in lower case; one copied from elsewhere may not be,
  // and a client's own id may be in either.
  auto ids = store_.requestIds(want, kCandidatesShown + 1);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return std::vector<store::LogEntry>{};
  if (ids->size() > 1) {
    const bool more = static_cast<int64_t>(ids->size()) > kCandidatesShown;
    if (more) ids->pop_back();
    return fail(ErrorKind::Invalid, "request id prefix {} matches several requests: {}{} (give more characters)",
                quote(want), join(*ids, ", "), more ? ", ..." : "");
  }
  return store_.RequestTimeline(ids->front());
}

}  // namespace qova::agent
