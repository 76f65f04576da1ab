// The sign-in routes: account setup, sign-in and sign-out, password change,
// TOTP enrolment and the local command line's password reset. The decisions
// belong to the authentication service; these handlers are its HTTP face.
#include <arpa/inet.h>

#include "api/gate.h"
#include "api/routes.h"
#include "base/text.h"

namespace qova::api::detail {
namespace {

constexpr std::string_view kLocalTokenRefused = "manage panel credentials via a logged-in session, not the local token";
constexpr std::string_view kResetNeedsToken = "reset requires local CLI access (API token)";
constexpr std::string_view kSetupNotLocal =
    "first-run setup is accepted only from this machine (a loopback address and host) or with the local API token";
constexpr int kSessionMaxAge = 604800;  // seven days, the session's lifetime

Json ok_status() { return sorted_object({{"status", "ok"}}); }

std::string session_cookie(const std::string& token, bool secure) {
  std::string c = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly", kSessionCookie, token, kSessionMaxAge);
  if (secure) c += "; Secure";
  return c + "; SameSite=Lax";
}

std::string clearing_cookie() { return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly", kSessionCookie); }

bool loopback_address(std::string_view addr) {
  std::string a(addr);
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  return false;
}

// The Host header without its port.
std::string host_name(std::string_view host) {
  if (host.starts_with("[")) {
    auto end = host.find(']');
    return std::string(host.substr(0, end == std::string_view::npos ? host.size() : end + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

// First-run setup creates an administrator, so it must not be reachable by
// a stranger on the network, nor by a web page that rebinds its own DNS name
// to 127.0.0.1 (its requests carry its own name in Host).
bool setup_allowed(auth::Service& auth, const Request& req) {
  if (auto user = authenticate(auth, req); user && *user == auth::kLocalUser) return true;
  if (!loopback_address(req.remote_addr)) return false;
  std::string host = to_lower(host_name(req.header("Host")));
  return host == "localhost" || loopback_address(host);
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

void add_auth_routes(Router& router, const std::shared_ptr<Api>& api) {
  router.handle("GET", "/api/auth/status", [api](Request& req, Response& res) {
    auto& auth = *api->deps.Auth;
    auto user = authenticate(auth, req);
    std::vector<std::pair<std::string, Json>> members = {
        {"authenticated", user.has_value()},
        {"setup_required", auth.SetupRequired()},
        {"user", user.value_or("")},
    };
    if (user && *user != auth::kLocalUser) members.emplace_back("totp_enabled", auth.TOTPEnabled(*user));
    writeJSON(res, 200, sorted_object(std::move(members)));
  });

  router.handle("POST", "/api/auth/setup", [api](Request& req, Response& res) {
    auto& auth = *api->deps.Auth;
    if (!setup_allowed(auth, req)) {
      writeErr(res, 403, kSetupNotLocal);
      return;
    }
    std::string user, password;
    if (auto ok = decode_body(req.body, {{"username", &user}, {"password", &password}}); !ok) {
      writeErr(res, 400, ok.error());
      return;
    }
    std::lock_guard lock(api->setup_mu);
    if (auto ok = auth.Setup(user, password); !ok) {
      writeErr(res, 400, ok.error());
      return;
    }
    writeJSON(res, 201, ok_status());
  });

  router.handle("POST", "/api/auth/login", [api](Request& req, Response& res) {
    auto& auth = *api->deps.Auth;
    std::string user, password, totp;
    if (auto ok = decode_body(req.body, {{"username", &user}, {"password", &password}, {"totp", &totp}}); !ok) {
      writeErr(res, 400, ok.error());
      return;
    }
    // The connection's own address; forwarding headers are not trusted.
    std::string client = req.remote_addr;
    if (client.size() >= 2 && client.front() == '[' && client.back() == ']') client = client.substr(1, client.size() - 2);
    auto token = auth.Login(user, password, totp, client);
    if (!token) {
      const auth::LoginError& e = token.error();
      if (e.totp_required) {
        writeJSON(res, 401, sorted_object({{"error", e.error.message()}, {"totp_required", true}}));
      } else if (e.lockout) {
        // Whole seconds, fraction dropped, plus one: never invites a retry
        // that would still be refused.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.lockout->RetryAfter).count();
        res.set_header("Retry-After", std::to_string(secs + 1));
        writeErr(res, 429, e.lockout->Error());
      } else {
        writeErr(res, 401, e.error);
      }
      return;
    }
    bool secure = api->deps.Snapshot ? api->deps.Snapshot().Panel.TLS : false;
    res.add_header("Set-Cookie", session_cookie(*token, secure));
    writeJSON(res, 200, ok_status());
  });

  router.handle("POST", "/api/auth/logout", [api](Request& req, Response& res) {
    if (auto session = req.cookie(kSessionCookie)) (void)api->deps.Auth->Logout(*session);
    res.add_header("Set-Cookie", clearing_cookie());
    writeJSON(res, 200, ok_status());
  });

  router.handle("POST", "/api/auth/password", [api](Request& req, Response& res) {
    auto& auth = *api->deps.Auth;
    auto user = requireUser(res, req, auth);
    if (!user) return;
    std::string old_password, new_password;
    if (auto ok = decode_body(req.body, {{"old", &old_password}, {"new", &new_password}}); !ok) {
      writeErr(res, 400, ok.error());
      return;
    }
    if (auto ok = auth.ChangePassword(*user, old_password, new_password); !ok) {
      writeErr(res, 400, ok.error());
      return;
    }
    writeJSON(res, 200, ok_status());
  });

  router.handle("POST", "/api/auth/totp/enroll", [api](Request& req, Response& res) {
    auto& auth = *api->deps.Auth;
    auto user = requireUser(res, req, auth);
    if (!user) return;
    auto key = auth.EnrollTOTP(*user);
    if (!key) {
      writeErr(res, 500, key.error());
      return;
    }
    writeJSON(res, 200, sorted_object({{"secret", key->secret}, {"url", key->url}}));
  });

  router.handle("POST", "/api/auth/totp/verify", [api](Request& req, Response& res) {
    auto& auth = *api->deps.Auth;
    auto user = requireUser(res, req, auth);
    if (!user) return;
    std::string secret, code;
    if (auto ok = decode_body(req.body, {{"secret", &secret}, {"code", &code}}); !ok) {
      writeErr(res, 400, ok.error());
      return;
    }
    if (auto ok = auth.VerifyTOTP(*user, secret, code); !ok) {
      writeErr(res, 400, ok.error());
      return;
    }
    writeJSON(res, 200, ok_status());
  });

  router.handle("POST", "/api/auth/totp/disable", [api](Request& req, Response& res) {
    auto& auth = *api->deps.Auth;
    auto user = requireUser(res, req, auth);
    if (!user) return;
    std::string password;
    if (auto ok = decode_body(req.body, {{"password", &password}}); !ok) {
      writeErr(res, 400, ok.error());
      return;
    }
    if (auto ok = auth.DisableTOTP(*user, password); !ok) {
      writeErr(res, 400, ok.error());
      return;
    }
    writeJSON(res, 200, ok_status());
  });

  router.handle("POST", "/api/auth/reset", [api](Request& req, Response& res) {
    auto& auth = *api->deps.Auth;
    if (auto user = authenticate(auth, req); !user || *user != auth::kLocalUser) {
      writeErr(res, 403, kResetNeedsToken);
      return;
    }
    std::string user, password;
    if (auto ok = decode_body(req.body, {{"username", &user}, {"password", &password}}); !ok) {
      writeErr(res, 400, ok.error());
      return;
    }
    if (auto ok = auth.Reset(user, password); !ok) {
      writeErr(res, 400, ok.error());
      return;
    }
    writeJSON(res, 200, ok_status());
  });
}

}  // namespace qova::api::detail
