#include "transfer/curl_handle.h"

namespace qova::transfer {

bool curl_ready() {
  // A function-local static is initialised exactly once, and other threads
  // wait for it, which is the guarantee libcurl's global init needs.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace qova::transfer
