// libcurl's functions that this program calls, forwarded to the library
// opened on first use (see lazylib.h).
// The type-checking macros of curl.h would replace the definitions below.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "lazylib/lazylib.h"

namespace {

template <typename Fn>
Fn curlFn(const char* name) {
  return reinterpret_cast<Fn>(qova::lazylib::symbol(qova::lazylib::kCurl, name));
}

// The function pointer, looked up once per function.
#define QOVA_CURL_FN(name) static const auto fn = curlFn<decltype(&::name)>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  QOVA_CURL_FN(curl_global_init);
  return fn != nullptr ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  QOVA_CURL_FN(curl_easy_init);
  return fn != nullptr ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  QOVA_CURL_FN(curl_easy_cleanup);
  if (fn != nullptr) fn(curl);
}

void curl_easy_reset(CURL* curl) {
  QOVA_CURL_FN(curl_easy_reset);
  if (fn != nullptr) fn(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  QOVA_CURL_FN(curl_easy_perform);
  return fn != nullptr ? fn(curl) : CURLE_FAILED_INIT;
}

// The option's number tells the type of its one argument.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  QOVA_CURL_FN(curl_easy_setopt);
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = fn(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = fn(curl, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = fn(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = fn(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  QOVA_CURL_FN(curl_easy_getinfo);
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = fn(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  QOVA_CURL_FN(curl_easy_strerror);
  if (fn != nullptr) return fn(code);
  static const std::string kWhy = qova::lazylib::loadError(qova::lazylib::kCurl);
  return kWhy.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  QOVA_CURL_FN(curl_slist_append);
  return fn != nullptr ? fn(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  QOVA_CURL_FN(curl_slist_free_all);
  if (fn != nullptr) fn(list);
}

// The URL API: the host checks read addresses as libcurl itself does.
CURLU* curl_url(void) {
  QOVA_CURL_FN(curl_url);
  return fn != nullptr ? fn() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  QOVA_CURL_FN(curl_url_cleanup);
  if (fn != nullptr) fn(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  QOVA_CURL_FN(curl_url_set);
  return fn != nullptr ? fn(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  QOVA_CURL_FN(curl_url_get);
  return fn != nullptr ? fn(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

// Frees what the library allocated (the parts curl_url_get gives).
void curl_free(void* p) {
  QOVA_CURL_FN(curl_free);
  if (fn != nullptr) fn(p);
}

}  // extern "C"
