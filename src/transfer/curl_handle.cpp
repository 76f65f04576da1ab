#include "transfer/curl_handle.h"

namespace qova::transfer {

bool curlReady() {
  // A function-local static is initialised exactly once, and other threads
  // wait for it, which is the guarantee libcurl's global init needs.
  static const bool kReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return kReady;
}

}  // namespace qova::transfer
