// The libcurl plumbing every HTTP user shares: the process-wide
// initialisation (libcurl wants it once, before the first handle, and not
// from two threads at a time) and owning handle types. Requests themselves
// stay with their packages; this one decides nothing about them.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace qova::transfer {

// Initialises libcurl once per process; every later call returns the first
// call's outcome at once. Thread-safe.
bool curlReady();

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace qova::transfer
