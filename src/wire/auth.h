// Records of the sign-in routes.
#pragma once

#include <string>

#include "wire/codec.h"

namespace qova::wire {

// Reply of GET /api/auth/status.
struct AuthStatus {
  bool authenticated = false;
  bool setupRequired = false;
  std::string user;
  bool totpEnabled = false;
};
constexpr auto describe(const AuthStatus*) {
  using R = AuthStatus;
  return keys(key("authenticated", &R::authenticated), key("setup_required", &R::setupRequired), key("user", &R::user),
              key("totp_enabled", &R::totpEnabled));
}

// Request of POST /api/auth/setup, /api/auth/login and /api/auth/reset;
// `totp` is read by the sign-in only.
struct Credentials {
  std::string username;
  std::string password;
  std::string totp;
};
constexpr auto describe(const Credentials*) {
  using R = Credentials;
  return keys(key("username", &R::username), key("password", &R::password), key("totp", &R::totp, Empty::Omit));
}

// What POST /api/auth/setup reads: the credentials and, for a setup
// without the API token, the one-time code of the daemon's setup-code file.
struct SetupRequest {
  std::string username;
  std::string password;
  std::string setupCode;
};
constexpr auto describe(const SetupRequest*) {
  using R = SetupRequest;
  return keys(key("username", &R::username), key("password", &R::password),
              key("setup_code", &R::setupCode, Empty::Omit));
}

// Request of POST /api/auth/password.
struct PasswordChange {
  std::string oldPassword;  // "old"
  std::string newPassword;  // "new"
};
constexpr auto describe(const PasswordChange*) {
  return keys(key("old", &PasswordChange::oldPassword), key("new", &PasswordChange::newPassword));
}

// Request of POST /api/auth/totp/verify.
struct TOTPVerify {
  std::string secret;
  std::string code;
};
constexpr auto describe(const TOTPVerify*) {
  return keys(key("secret", &TOTPVerify::secret), key("code", &TOTPVerify::code));
}

// Request of POST /api/auth/totp/disable.
struct PasswordConfirm {
  std::string password;
};
constexpr auto describe(const PasswordConfirm*) { return keys(key("password", &PasswordConfirm::password)); }

}  // namespace qova::wire
