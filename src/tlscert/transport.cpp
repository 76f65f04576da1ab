/*
 * Sends one HTTPS request at a time through a reused libcurl handle and gathers the reply in
 * memory. Each request resets the handle, sets all its options again and blocks in libcurl, which
 * calls back with header lines, body pieces and progress ticks. The callbacks report trouble only
 * by making libcurl stop; request then works out the cause from the context and the size flag. The
 * handle and context are shared by all requests of one object, so calls must not overlap.
 */
#include "tlscert/transport.h"

#include "base/text.h"
#include "transfer/curl_handle.h"

namespace qova::tlscert {

namespace {

// Covers the whole transfer, connecting included.
constexpr long kRequestTimeoutSeconds = 60;
constexpr long kConnectTimeoutSeconds = 15;
constexpr size_t kMaxBody = 4 << 20;  // a certificate chain is a few KiB

struct Collect {
  HttpResponse* resp;
  bool tooBig = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  // Checked before appending, so the body never exceeds 4 << 20 = 4194304 bytes; a reply of
  // exactly that size still passes.
  if (c->resp->body.size() + size * n > kMaxBody) {
    c->tooBig = true;
    // Taking fewer bytes than offered makes libcurl abort with a write error; the flag lets
    // request name the real reason.
    return 0;
  }
  c->resp->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) c->resp->headers.clear();  // a new response (after 100 Continue)
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Splits at the first colon only, so a value with colons of its own stays whole; "Retry-After:
    // 5" is stored as "retry-after" with "5".
    c->resp->headers[toLower(trimSpace(line.substr(0, colon)))] = std::string(trimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result aborts the transfer, which is how a cancelled context ends a request already
  // under way.
  return static_cast<const Context*>(user)->done() ? 1 : 0;
}

}  // namespace

std::string HttpResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

Result<std::unique_ptr<Transport>> Transport::New(std::string caBundle, Context ctx) {
  CURL* c = transfer::curlReady() ? curl_easy_init() : nullptr;
  if (!c) return fail(ErrorKind::Unavailable, "curl initialisation failed");
  return std::unique_ptr<Transport>(new Transport(c, std::move(caBundle), std::move(ctx)));
}

Transport::Transport(void* curl, std::string caBundle, Context ctx)
    : curl_(curl), caBundle_(std::move(caBundle)), ctx_(std::move(ctx)) {}

Transport::~Transport() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Result<HttpResponse> Transport::request(const std::string& method, const std::string& url, const std::string& body,
                                        const std::string& accept) {
  if (ctx_.done()) return std::unexpected(ctx_.err());
  if (!url.starts_with("https://")) return fail(ErrorKind::Invalid, "refusing non-https address {}", quote(url));
  CURL* c = static_cast<CURL*>(curl_);
  // Clears the options of the previous request, including its pointers to locals that are gone,
  // but keeps the open connections for reuse.
  curl_easy_reset(c);
  HttpResponse resp;
  Collect col{&resp};
  curl_slist* headers = nullptr;
  if (method == "POST") headers = curl_slist_append(headers, "Content-Type: application/jose+json");
  if (!accept.empty()) headers = curl_slist_append(headers, ("Accept: " + accept).c_str());
  // An empty value removes the header, so libcurl does not hold back a larger POST body waiting
  // for 100 Continue.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "QOVA-Dezuv/0.1 acme");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &col);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &col);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx_);
  if (!caBundle_.empty()) {
    // The extra bundle is trusted besides the system's folder of authorities.
    curl_easy_setopt(c, CURLOPT_CAINFO, caBundle_.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must live until the transfer ends; the
    // explicit size spares it from looking for a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // Asked first, because a cancelled context shows up in rc merely as an aborted transfer.
    if (ctx_.done()) return std::unexpected(ctx_.err());
    if (col.tooBig) return fail(ErrorKind::Invalid, "{} {}: reply larger than {} bytes", method, url, kMaxBody);
    return fail(ErrorKind::Unavailable, "{} {}: {}", method, url, curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace qova::tlscert
