/*
 * Builds chains of errors and maps errno codes to kinds. Wrapping joins the texts into one message
 * and also keeps the cause behind a shared pointer, which the kind and root lookups follow
 * inwards.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace qova {

Error Error::wrap(std::string_view context, Error cause) {
  // Copied first, because the cause is moved from in the next call.
  ErrorKind kind = cause.kind_;
  return wrap(context, std::move(cause), kind);
}

Error Error::wrap(std::string_view context, Error cause, ErrorKind kind) {
  Error e(fmt::format("{}: {}", context, cause.message_), kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(ErrorKind kind) const {
  // An Invalid error wrapped around a NotFound one answers true for both kinds.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string s(text);
  // Lower-case the first letter to fit the house style of messages.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error sysError(std::string_view context, int code) {
  ErrorKind kind = ErrorKind::Other;
  switch (code) {
    case ENOENT:
    // ENOTDIR means that a middle part of the path is not a folder, so the named thing cannot
    // exist either.
    case ENOTDIR:
      kind = ErrorKind::NotFound;
      break;
    case EEXIST:
      kind = ErrorKind::Exists;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      kind = ErrorKind::Permission;
      break;
    case ETIMEDOUT:
      kind = ErrorKind::Timeout;
      break;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
      kind = ErrorKind::Unavailable;
      break;
    default:
      break;
  }
  if (context.empty()) return Error(errnoText(code), kind);
  return Error(fmt::format("{}: {}", context, errnoText(code)), kind);
}

}  // namespace qova
