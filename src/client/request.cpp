// The one request routine: a fresh connection per call, the call's own
// deadline, no redirects followed, no proxy for loopback addresses. A
// daemon on this machine (plain http:// to a loopback address, the command
// line's everyday case) is spoken to through cpp-httplib, which the program
// carries anyway, so that a command never loads libcurl; every other
// address goes through libcurl.
#include <httplib.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "client/client.h"
#include "platform/platform.h"
#include "transfer/curl_handle.h"

namespace qova::client {
namespace {

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Compact JSON, escaped as every JSON text of the program.
Result<std::string> encode(const Json& body) {
  try {
    return wire::htmlSafe(body.dump());
  } catch (const std::exception& e) {
    return fail(ErrorKind::Invalid, "encode request: {}", e.what());
  }
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

ErrorKind kindOfStatus(long status) {
  switch (status) {
    case 400:
      return ErrorKind::Invalid;
    case 401:
    case 403:
      return ErrorKind::Permission;
    case 404:
      return ErrorKind::NotFound;
    case 409:
      return ErrorKind::Exists;
    default:
      return ErrorKind::Other;
  }
}

// The error for a reply with any status but the route's success.
Error statusError(long status, const std::string& body) {
  ErrorKind kind = kindOfStatus(status);
  try {
    Json j = Json::parse(body);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
        return Error(it->get<std::string>(), kind);
      }
    }
  } catch (const std::exception&) {
    // Not JSON: the raw body below.
  }
  return Error(fmt::format("HTTP {}: {}", status, body), kind);
}

}  // namespace

std::string pathSegment(std::string_view name) {
  bool onlyDots = !name.empty() && name.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : name) {
    if (unreserved(c) && !(onlyDots && c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  auto sorted = params;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  auto escape = [&out](std::string_view text) {
    for (unsigned char c : text) {
      if (unreserved(c)) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  };
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    escape(k);
    out += '=';
    escape(v);
  }
  return out;
}

Error connErr(const Error& cause, std::string_view origin) {
  if (origin.empty()) return Error::wrap(kUnreachable, cause);
  return Error::wrap(kUnreachable, Error(fmt::format("{} ({})", cause.message(), origin), cause.kind()));
}

namespace {

// A loopback daemon over plain HTTP: host (without brackets), port and the
// path prefix of the base address.
struct Loopback {
  std::string host;
  int port = 0;
  std::string prefix;
};

std::optional<Loopback> loopbackOf(std::string_view base) {
  constexpr std::string_view kScheme = "http://";
  if (!base.starts_with(kScheme)) return std::nullopt;
  base.remove_prefix(kScheme.size());
  Loopback lb;
  auto slash = base.find('/');
  std::string_view authority = base.substr(0, slash);
  if (slash != std::string_view::npos) lb.prefix = std::string(base.substr(slash));
  std::string_view host, port;
  if (authority.starts_with("[")) {
    auto close = authority.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host != "::1" && host != "localhost" && !host.starts_with("127.")) return std::nullopt;
  if (host.starts_with("127.") && host.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  lb.port = std::stoi(std::string(port));
  if (lb.port < 1 || lb.port > 65535) return std::nullopt;
  lb.host = std::string(host);
  return lb;
}

// The request and its transport failure over cpp-httplib; `status` and
// `body` as the reply gave them.
qova::Status sendLoopback(const Loopback& lb, const Call& call, const std::string& token, const std::string& payload,
                          std::chrono::milliseconds limit, std::string_view origin, long& status, std::string& body) {
  httplib::ClientImpl http(lb.host, lb.port);
  // The paths are escaped already and a query's "+" is a blank.
  http.set_url_encode(false);
  http.set_connection_timeout(std::min(limit, kConnectLimit));
  http.set_read_timeout(limit);
  http.set_write_timeout(limit);
  httplib::Request req;
  req.method = std::string(call.method);
  req.path = lb.prefix + call.path;
  if (!token.empty()) req.headers.emplace("Authorization", "Bearer " + token);
  if (call.body) {
    req.headers.emplace("Content-Type", "application/json");
    req.body = payload;
  } else if (call.method != "GET" && call.method != "POST") {
    // A DELETE states its length too, so the server never waits for a body.
    req.headers.emplace("Content-Length", "0");
  }
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  const auto started = std::chrono::steady_clock::now();
  if (!http.send(req, res, err)) {
    const bool late = std::chrono::steady_clock::now() - started >= limit || err == httplib::Error::ConnectionTimeout;
    const std::string address = lb.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", lb.host, lb.port)
                                                                       : fmt::format("{}:{}", lb.host, lb.port);
    std::string why = fmt::format("request to {}: {}", address, toLower(httplib::to_string(err)));
    if (late) {
      why = fmt::format("request to {}: operation timed out after {} milliseconds", address, limit.count());
    } else if (err == httplib::Error::Connection) {
      // The HTTP library only says that the connection failed; a second
      // attempt learns the socket's own reason ("connection refused").
      auto dialed = platform::dialTcp(address, std::min(limit, kConnectLimit));
      std::string cause = dialed ? "connection closed at once" : dialed.error().message();
      if (auto at = cause.find("connect: "); at != std::string::npos) cause = cause.substr(at + 9);
      why = fmt::format("connect to {}: {}", address, cause);
    }
    return fail(connErr(Error(why, late ? ErrorKind::Timeout : ErrorKind::Unavailable), origin));
  }
  status = res.status;
  body = std::move(res.body);
  return {};
}

// The reply of a call: its status against the route's success, and the
// body parsed into *reply when wanted.
qova::Status readReply(const Call& call, long status, const std::string& body, Json* reply) {
  if (status != call.success) return fail(statusError(status, body));
  if (reply && !isBlank(body)) {
    try {
      *reply = Json::parse(body);
    } catch (const std::exception& e) {
      return fail(ErrorKind::Invalid, "decode reply: {}", e.what());
    }
  }
  return {};
}

}  // namespace

Client::Client(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {}

Client Client::refusing(Error why) {
  Client c("", "");
  c.refusal_ = std::move(why);
  return c;
}

Client Client::withOrigin(std::string origin) const {
  Client c = *this;
  c.origin_ = std::move(origin);
  return c;
}

Client Client::withLimitCap(std::chrono::milliseconds cap) const {
  Client c = *this;
  c.cap_ = cap;
  return c;
}

qova::Status Client::do_(const Call& call, Json* reply) const {
  if (refusal_) return fail(*refusal_);
  std::string payload;
  if (call.body) {
    auto encoded = encode(*call.body);
    if (!encoded) return fail(encoded.error());
    payload = std::move(*encoded);
  }

  auto limit = call.limit;
  if (cap_.count() > 0 && cap_ < limit) limit = cap_;
  long status = 0;
  std::string body;
  if (auto lb = loopbackOf(base_)) {
    if (auto sent = sendLoopback(*lb, call, token_, payload, limit, origin_, status, body); !sent) return sent;
    return readReply(call, status, body, reply);
  }

  transfer::CurlHandle h(transfer::curlReady() ? curl_easy_init() : nullptr);
  if (!h) return fail("build request: cannot create an HTTP handle");
  CURL* c = h.get();
  std::string url = base_ + call.path;

  transfer::HeaderList headers;
  auto addHeader = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  // curl would wait for a "100 Continue" on large bodies; the daemon never sends one.
  addHeader("Expect:");
  // Without a body no content type at all (curl would claim a form).
  addHeader(call.body ? "Content-Type: application/json" : "Content-Type:");
  // auth: the bearer token only when there is one, so an empty token sends no
  // credentials at all.
  if (!token_.empty()) addHeader("Authorization: Bearer " + token_);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectLimit.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keep names exactly as escaped: no "/../" folding on our side.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (call.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // A POST or DELETE always states its length (0 without a body), so the
    // server never waits for a body that does not come.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    if (call.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(call.method).c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return fail(ErrorKind::Invalid, "build request: {}", errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  if (rc != CURLE_OK && status == 0) {
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Unavailable;
    return fail(connErr(Error(errbuf[0] ? errbuf : curl_easy_strerror(rc), kind), origin_));
  }
  // A failure while reading the body after the status arrived is not
  // reported: the part read so far is used.
  return readReply(call, status, body, reply);
}

}  // namespace qova::client
