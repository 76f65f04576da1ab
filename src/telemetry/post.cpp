// The one delivery of a report over libcurl: a fresh handle, the context
// and kSendLimit as limits, no redirects, and the reply body left unread.
#include <curl/curl.h>

#include "telemetry/telemetry.h"
#include "transfer/curl_handle.h"

namespace qova::telemetry {
namespace {

// The reply body is never wanted: the first byte ends the transfer.
size_t dropBody(char*, size_t, size_t, void* user) {
  *static_cast<bool*>(user) = true;
  // Accepting fewer bytes than offered makes libcurl end the transfer with CURLE_WRITE_ERROR; the
  // flag lets post tell this intended stop from a real failure.
  return 0;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which is how a cancelled
// context interrupts the blocking curl_easy_perform.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->done() ? 1 : 0;
}

}  // namespace

Result<long> post(const Context& ctx, const std::string& url, const std::string& body, const std::string& userAgent) {
  // The address rule is applied before a handle exists, so a refused collector is never contacted.
  if (auto st = checkCollector(url); !st) return std::unexpected(st.error());
  if (ctx.done()) return fail(ctx.err());
  transfer::CurlHandle curl(transfer::curlReady() ? curl_easy_init() : nullptr);
  if (!curl) return fail("create HTTP request: libcurl could not be initialised");
  CURL* c = curl.get();
  Context limited = ctx.withTimeout(kSendLimit);
  bool bodySeen = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  transfer::HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  headers.reset(curl_slist_append(headers.release(), ("User-Agent: " + userAgent).c_str()));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so body must stay unchanged until the transfer
  // ends. The explicit size spares it from looking for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kSendLimit).count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, dropBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &bodySeen);
  // libcurl calls the progress function only while NOPROGRESS is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &limited);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A reply with a body normally arrives here: for a 202 with text, dropBody stops the transfer
  // and 202 is returned. An HTTP error such as 500 is also returned as a value, so the caller must
  // judge the code.
  if (rc == CURLE_WRITE_ERROR && bodySeen && status != 0) return status;
  if (rc == CURLE_ABORTED_BY_CALLBACK && limited.done()) return fail(limited.err());
  if (rc != CURLE_OK) {
    // errbuf holds the more detailed text when libcurl filled it; otherwise the general text for
    // the code is used.
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Unavailable, "post {}: {}", url, why);
  }
  return status;
}

}  // namespace qova::telemetry
