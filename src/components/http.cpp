/*
 * Runs one blocking GET through libcurl and feeds the body to the caller's callback. httpGet keeps
 * a Transfer on its stack and gives its address to both curl callbacks: onWrite cuts the data into
 * chunks and notes there why it stopped, and onProgress watches the context. curl itself reports
 * only that a callback broke off, so httpGet reads those notes afterwards to choose between an
 * error and a plain status.
 */
#include "components/http.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "transfer/curl_handle.h"

namespace qova::components {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  const BodyFunc* onBody = nullptr;
  std::optional<Error> callbackError;  // a body callback's failure, returned unchanged
  bool stopped = false;                // the callback asked to stop quietly
  bool notOk = false;                  // the answer is not 200: its body is dropped
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // Nothing of a failed answer is wanted; stop reading it.
    t->notOk = true;
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // One delivery may exceed the limit promised to callbacks: with kChunkSize at 262144, 300000
  // bytes go out as 262144 and 37856.
  for (size_t off = 0; off < total; off += kChunkSize) {
    BodyChunk chunk{std::string_view(data + off, std::min(kChunkSize, total - off)),
                    length < 0 ? -1 : static_cast<int64_t>(length)};
    auto goOn = (*t->onBody)(chunk);
    if (!goOn) {
      t->callbackError = goOn.error();
      // Returning less than total makes curl end the transfer with CURLE_WRITE_ERROR.
      return 0;
    }
    if (!*goOn) {
      t->stopped = true;
      return 0;
    }
  }
  return total;
}

// A non-zero result makes curl abort the transfer. curl also calls this while no data arrives, so
// a stalled request still ends with its context.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

}  // namespace

Result<long> httpGet(const Context& ctx, const GetRequest& req, const BodyFunc& onBody) {
  if (ctx.done()) return fail(ctx.err());
  transfer::CurlHandle curl(transfer::curlReady() ? curl_easy_init() : nullptr);
  if (!curl) return fail("create HTTP request: libcurl could not be initialised");
  transfer::HeaderList headers;

  Transfer t;
  t.curl = curl.get();
  t.ctx = &ctx;
  t.onBody = &onBody;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Only web addresses: a manifest entry or a redirect must never make the
  // daemon read local files or speak other protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkSize));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // curl leaves progress calls off by default; without this line the context would go unwatched
  // during the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!req.userAgent.empty()) {
    headers.reset(curl_slist_append(nullptr, ("User-Agent: " + req.userAgent).c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }

  CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because the callback's error shows up in curl only as a general write
  // error.
  if (t.callbackError) return fail(*t.callbackError);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Here the write error is onWrite's own doing: a 404 with a body comes back as status 404, not
  // as a transport failure.
  if (rc == CURLE_WRITE_ERROR && (t.stopped || t.notOk)) return status;
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.done()) return fail(ctx.err());
  if (rc != CURLE_OK) {
    // The buffer holds the more exact reason but can stay empty, so the code's general text is the
    // fallback.
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(ErrorKind::Unavailable, "{}", why);
  }
  return status;
}

}  // namespace qova::components
