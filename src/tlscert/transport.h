// HTTPS requests of the ACME client over one libcurl handle, so an order's
// requests share one connection. Internal to the package.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qova::tlscert {

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; the last value wins
  std::string body;
  std::string header(const std::string& lowerName) const;
};

class Transport {
 public:
  // `caBundle`: extra trusted authorities (PEM file) besides the system's;
  // empty for none.
  static Result<std::unique_ptr<Transport>> New(std::string caBundle, Context ctx);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // method "GET", "HEAD" or "POST" (with a JOSE body). Errors: transport
  // failures (ErrorKind::Unavailable) or the context's error; any HTTP
  // status is a response.
  Result<HttpResponse> request(const std::string& method, const std::string& url, const std::string& body = "",
                               const std::string& accept = "");

 private:
  Transport(void* curl, std::string caBundle, Context ctx);
  void* curl_;
  std::string caBundle_;
  Context ctx_;
};

}  // namespace qova::tlscert
