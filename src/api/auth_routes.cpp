// The sign-in routes: account setup, sign-in and sign-out, password change,
// TOTP enrolment and the local command line's password reset. The decisions
// belong to the authentication service; these handlers are its HTTP face.
#include "api/gate.h"
#include "api/routes.h"
#include "base/text.h"
#include "wire/auth.h"

namespace qova::api::detail {
namespace {

constexpr std::string_view kLocalTokenRefused = "manage panel credentials via a logged-in session, not the local token";
constexpr std::string_view kResetNeedsToken = "reset requires local CLI access (API token)";
constexpr std::string_view kSetupNeedsProof =
    "first-run setup needs the local API token or the one-time setup code (its file is named in the daemon's "
    "start-up log)";
constexpr int kSessionMaxAge = 604800;  // seven days, the session's lifetime

Json okStatus() { return sortedObject({{"status", "ok"}}); }

std::string sessionCookie(const std::string& token, bool secure) {
  std::string c = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly", kSessionCookie, token, kSessionMaxAge);
  if (secure) c += "; Secure";
  return c + "; SameSite=Lax";
}

std::string clearingCookie() { return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly", kSessionCookie); }

// The connection's own address, the limiter's "ip:" key; forwarding
// headers are not trusted.
std::string clientAddress(const Request& req) {
  std::string client = req.remoteAddr;
  if (client.size() >= 2 && client.front() == '[' && client.back() == ']') client = client.substr(1, client.size() - 2);
  return client;
}

// 429 with Retry-After: whole seconds, fraction dropped, plus one, so it
// never invites a retry that would still be refused.
void refuseLocked(Response& res, const auth::LockoutError& lockout) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(lockout.RetryAfter).count();
  res.setHeader("Retry-After", std::to_string(secs + 1));
  writeErr(res, 429, lockout.Error());
}

// An account change refused by the service: 503 with Retry-After while every
// password hash slot stays busy (a retry soon may pass), else 400.
void refuseChange(Response& res, const Error& err) {
  if (err.kind() == ErrorKind::Unavailable) {
    res.setHeader("Retry-After", "1");
    return writeErr(res, 503, err);
  }
  writeErr(res, 400, err);
}

// The guard of the account routes: the session's own user, or a reply.
std::optional<std::string> requireUser(Response& res, const Request& req, auth::Service& auth) {
  auto user = authenticate(auth, req);
  if (!user) {
    writeErr(res, 401, kAuthRequired);
    return std::nullopt;
  }
  if (*user == auth::kLocalUser) {
    writeErr(res, 400, kLocalTokenRefused);
    return std::nullopt;
  }
  return user;
}

}  // namespace

namespace {

void authStatus(Api& api, Request& req, Response& res) {
  auto& auth = *api.deps.Auth;
  auto user = authenticate(auth, req);
  std::vector<std::pair<std::string, Json>> members = {
      {"authenticated", user.has_value()},
      {"setup_required", auth.SetupRequired()},
      {"user", user.value_or("")},
  };
  if (user && *user != auth::kLocalUser) members.emplace_back("totp_enabled", auth.TOTPEnabled(*user));
  writeJSON(res, 200, sortedObject(std::move(members)));
}

// First-run setup creates an administrator. Coming from this machine
// proves nothing (hosted sites' code runs here too), so it needs the API
// token or the setup code, both readable only by the daemon's own user.
void setup(Api& api, Request& req, Response& res) {
  auto& auth = *api.deps.Auth;
  SetupRequest c;
  if (!readBody(req, res, c)) return;
  auto caller = authenticate(auth, req);
  const bool local = caller && *caller == auth::kLocalUser;
  if (!local && auth.SetupRequired() && !auth.setupCodeMatches(c.setupCode)) {
    return writeErr(res, 403, kSetupNeedsProof);
  }
  std::lock_guard lock(api.setupMu);
  if (auto ok = auth.Setup(c.username, c.password); !ok) return refuseChange(res, ok.error());
  writeJSON(res, 201, okStatus());
}

void login(Api& api, Request& req, Response& res) {
  auto& auth = *api.deps.Auth;
  Credentials c;
  if (!readBody(req, res, c)) return;
  auto token = auth.Login(c.username, c.password, c.totp, clientAddress(req));
  if (!token) {
    const auth::LoginError& e = token.error();
    if (e.totpRequired) {
      writeJSON(res, 401, sortedObject({{"error", e.error.message()}, {"totp_required", true}}));
    } else if (e.lockout) {
      refuseLocked(res, *e.lockout);
    } else {
      writeErr(res, 401, e.error);
    }
    return;
  }
  bool secure = api.deps.Snapshot ? api.deps.Snapshot().Panel.TLS : false;
  res.addHeader("Set-Cookie", sessionCookie(*token, secure));
  writeJSON(res, 200, okStatus());
}

void logout(Api& api, Request& req, Response& res) {
  if (auto session = req.cookie(kSessionCookie)) (void)api.deps.Auth->Logout(*session);
  res.addHeader("Set-Cookie", clearingCookie());
  writeJSON(res, 200, okStatus());
}

// The password change guesses the old password, so it goes through the
// sign-in limiter like a sign-in; a change ends the user's other sessions.
void changePassword(Api& api, Request& req, Response& res) {
  auto& auth = *api.deps.Auth;
  auto user = requireUser(res, req, auth);
  if (!user) return;
  PasswordChange p;
  if (!readBody(req, res, p)) return;
  auto changed = auth.ChangePassword(*user, p.oldPassword, p.newPassword, clientAddress(req),
                                     req.cookie(kSessionCookie).value_or(""));
  if (!changed) {
    if (changed.error().lockout) return refuseLocked(res, *changed.error().lockout);
    return writeErr(res, 400, changed.error().error);
  }
  writeJSON(res, 200, okStatus());
}

void enrollTOTP(Api& api, Request& req, Response& res) {
  auto& auth = *api.deps.Auth;
  auto user = requireUser(res, req, auth);
  if (!user) return;
  auto key = auth.EnrollTOTP(*user);
  if (!key) return writeErr(res, 500, key.error());
  writeJSON(res, 200, sortedObject({{"secret", key->secret}, {"url", key->url}}));
}

void verifyTOTP(Api& api, Request& req, Response& res) {
  auto& auth = *api.deps.Auth;
  auto user = requireUser(res, req, auth);
  if (!user) return;
  TOTPVerify v;
  if (!readBody(req, res, v)) return;
  if (auto ok = auth.VerifyTOTP(*user, v.secret, v.code); !ok) return writeErr(res, 400, ok.error());
  writeJSON(res, 200, okStatus());
}

void disableTOTP(Api& api, Request& req, Response& res) {
  auto& auth = *api.deps.Auth;
  auto user = requireUser(res, req, auth);
  if (!user) return;
  PasswordConfirm p;
  if (!readBody(req, res, p)) return;
  if (auto ok = auth.DisableTOTP(*user, p.password); !ok) return refuseChange(res, ok.error());
  writeJSON(res, 200, okStatus());
}

void resetPassword(Api& api, Request& req, Response& res) {
  auto& auth = *api.deps.Auth;
  if (auto user = authenticate(auth, req); !user || *user != auth::kLocalUser) {
    return writeErr(res, 403, kResetNeedsToken);
  }
  Credentials c;
  if (!readBody(req, res, c)) return;
  if (auto ok = auth.Reset(c.username, c.password); !ok) return refuseChange(res, ok.error());
  writeJSON(res, 200, okStatus());
}

constexpr Route kRoutes[] = {
    {"GET", "/api/auth/status", authStatus},
    {"POST", "/api/auth/setup", setup},
    {"POST", "/api/auth/login", login},
    {"POST", "/api/auth/logout", logout},
    {"POST", "/api/auth/password", changePassword},
    {"POST", "/api/auth/totp/enroll", enrollTOTP},
    {"POST", "/api/auth/totp/verify", verifyTOTP},
    {"POST", "/api/auth/totp/disable", disableTOTP},
    {"POST", "/api/auth/reset", resetPassword},
};

}  // namespace

std::span<const Route> authRoutes() { return kRoutes; }

}  // namespace qova::api::detail
