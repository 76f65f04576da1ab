#include "auth/service.h"

#include <openssl/crypto.h>

#include <filesystem>

#include "auth/password.h"
#include "auth/totp.h"
#include "base/file.h"
#include "base/random.h"
#include "base/text.h"

namespace qova::auth {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kAdminRole = "admin";
constexpr size_t kTokenBytes = 32;
constexpr size_t kTOTPSecretBytes = 20;
constexpr size_t kSetupCodeChars = 32;  // 128 bits

std::unexpected<Error> refuse(std::string_view text, ErrorKind kind) {
  return std::unexpected(Error(std::string(text), kind));
}

// Characters, not bytes: a password of 7 letters outside ASCII is still
// too short. An invalid byte counts as one character.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decode_rune(s, i).second;
  return n;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string LockoutError::Error() const {
  using namespace std::chrono;
  auto whole = duration_cast<seconds>(RetryAfter + milliseconds(500));
  if (RetryAfter.count() <= 0) whole = seconds(0);
  return fmt::format("too many failed login attempts; retry in {}", duration_text(whole));
}

Result<std::string> randomToken() { return random_hex(kTokenBytes * 2); }

Service::Service(store::Store& store, std::string api_token, Clock clock)
    : store_(store), apiToken(std::move(api_token)), clock_(clock), limiter(clock) {}

std::unique_ptr<Service> New(store::Store& store, std::string api_token, Clock clock) {
  return std::make_unique<Service>(store, std::move(api_token), std::move(clock));
}

SystemTime Service::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

bool Service::SetupRequired() {
  auto n = store_.UserCount();
  return n && *n == 0;
}

Status Service::Setup(std::string_view username, std::string_view password) {
  if (!SetupRequired()) return refuse(kAlreadySetUp, ErrorKind::Exists);
  return upsert(username, password);
}

Status Service::Reset(std::string_view username, std::string_view password) { return upsert(username, password); }

Result<bool> Service::ArmSetupCode(const std::string& path) {
  if (!SetupRequired()) {
    std::lock_guard lock(setup_mu_);
    setup_code_path_ = path;
    setup_code_.clear();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail("remove setup code {}: {}", path, ec.message());
    return false;
  }
  auto code = random_hex(kSetupCodeChars);
  if (!code) return std::unexpected(code.error());
  std::lock_guard lock(setup_mu_);
  if (auto st = write_file_atomic(path, *code + "\n", {.mode = 0600, .durable = true}); !st) {
    return wrap(st.error(), "write setup code");
  }
  setup_code_ = std::move(*code);
  setup_code_path_ = path;
  return true;
}

bool Service::SetupCodeMatches(std::string_view code) {
  std::lock_guard lock(setup_mu_);
  return !setup_code_.empty() && same_secret(trim_space(code), setup_code_);
}

void Service::disarmSetupCode() {
  std::lock_guard lock(setup_mu_);
  if (setup_code_path_.empty()) return;
  setup_code_.clear();
  std::error_code ec;
  std::filesystem::remove(setup_code_path_, ec);  // a leftover file holds a dead code
}

Status Service::upsert(std::string_view username, std::string_view password) {
  std::string_view name = trim_space(username);
  if (name.empty()) return refuse(kUsernameRequired, ErrorKind::Invalid);
  if (char_count(password) < kMinPasswordChars) return refuse(kPasswordTooShort, ErrorKind::Invalid);
  auto hash = hashInSlot(password);
  if (!hash) return refuse(kHashesBusy, ErrorKind::Unavailable);
  if (!*hash) return std::unexpected(hash->error());
  if (auto st = store_.UpsertPassword(name, **hash, kAdminRole); !st) return st;
  disarmSetupCode();
  return {};
}

std::optional<bool> Service::verifyInSlot(std::string_view stored, std::string_view password) {
  if (!hashes.acquire(kHashWait)) return std::nullopt;
  bool ok = verifyPassword(stored, password);
  hashes.release();
  return ok;
}

std::optional<Result<std::string>> Service::hashInSlot(std::string_view password) {
  if (!hashes.acquire(kHashWait)) return std::nullopt;
  auto hash = hashPassword(password);
  hashes.release();
  return hash;
}

std::optional<bool> Service::verifyUnknownInSlot(std::string_view password) {
  if (!hashes.acquire(kHashWait)) return std::nullopt;
  bool made = false;
  std::call_once(dummy_once_, [&] {
    // A random password nobody knows, hashed with the real parameters: this
    // hash is the cost of this first check. If it cannot be made, unknown
    // names are answered without the cost.
    made = true;
    auto secret = random_hex(32);
    if (!secret) return;
    if (auto hash = hashPassword(*secret)) dummy_hash_ = *hash;
  });
  if (!made) (void)verifyPassword(dummy_hash_, password);
  hashes.release();
  return false;
}

std::expected<std::string, LoginError> Service::Login(std::string_view username, std::string_view password,
                                                     std::string_view code, std::string_view client_address) {
  auto reject = [](std::string_view text, bool totp = false) {
    return std::unexpected(LoginError{Error(std::string(text), ErrorKind::Permission), totp, std::nullopt});
  };
  auto refused = [](std::chrono::nanoseconds wait) {
    LockoutError lockout{wait};
    return std::unexpected(LoginError{Error(lockout.Error(), ErrorKind::Permission), false, lockout});
  };
  const std::vector<std::string> keys = {"ip:" + std::string(client_address), "user:" + std::string(username)};
  if (auto wait = limiter.admit(keys); wait.count() > 0) return refused(wait);
  Outcome outcome = Outcome::Neither;
  struct Finish {
    Limiter& l;
    const std::vector<std::string>& k;
    Outcome& o;
    ~Finish() { l.finish(k, o); }
  } finish{limiter, keys, outcome};

  auto user = store_.GetUser(username);
  if (!user) return std::unexpected(LoginError{user.error(), false, std::nullopt});
  // An unknown name costs the same verification as a wrong password.
  const bool known = user->has_value();
  auto verified = known ? verifyInSlot((*user)->PasswordHash, password) : verifyUnknownInSlot(password);
  if (!verified) return refused(kBusyRetry);
  if (!known || !*verified) {
    outcome = Outcome::Failed;
    return reject(kInvalidCredentials);
  }
  if (!(*user)->TOTPSecret.empty()) {
    if (code.empty()) return reject(kTOTPRequired, true);
    if (!totp_valid((*user)->TOTPSecret, code, now())) {
      outcome = Outcome::Failed;
      return reject(kTOTPRequired, true);
    }
  }
  outcome = Outcome::Succeeded;
  auto token = randomToken();
  if (!token) return std::unexpected(LoginError{token.error(), false, std::nullopt});
  if (auto st = store_.CreateSession(*token, username, now() + kSessionLifetime); !st) {
    return std::unexpected(LoginError{st.error(), false, std::nullopt});
  }
  (void)store_.DeleteExpiredSessions();  // housekeeping only; the sign-in stands
  return *token;
}

Status Service::Logout(std::string_view session_token) { return store_.DeleteSession(session_token); }

std::optional<std::string> Service::Authenticate(std::string_view authorization,
                                                 const std::optional<std::string>& session_cookie) {
  if (authorization.substr(0, kBearer.size()) == kBearer && !apiToken.empty() &&
      same_secret(authorization.substr(kBearer.size()), apiToken)) {
    return std::string(kLocalUser);
  }
  // A bearer value that does not match does not end the check: a valid
  // session on the same request still authenticates it.
  if (session_cookie) {
    auto user = store_.SessionUser(*session_cookie);
    if (user && user->has_value()) return **user;
  }
  return std::nullopt;
}

std::expected<void, LoginError> Service::ChangePassword(std::string_view username, std::string_view old_password,
                                                        std::string_view new_password, std::string_view client_address,
                                                        std::string_view keep_session) {
  auto err = [](Error e) { return std::unexpected(LoginError{std::move(e), false, std::nullopt}); };
  auto refused = [](std::chrono::nanoseconds wait) {
    LockoutError lockout{wait};
    return std::unexpected(LoginError{Error(lockout.Error(), ErrorKind::Permission), false, lockout});
  };
  const std::vector<std::string> keys = {"ip:" + std::string(client_address), "user:" + std::string(username)};
  if (auto wait = limiter.admit(keys); wait.count() > 0) return refused(wait);
  Outcome outcome = Outcome::Neither;
  struct Finish {
    Limiter& l;
    const std::vector<std::string>& k;
    Outcome& o;
    ~Finish() { l.finish(k, o); }
  } finish{limiter, keys, outcome};

  auto user = store_.GetUser(username);
  if (!user) return err(user.error());
  const bool known = user->has_value();
  auto verified = known ? verifyInSlot((*user)->PasswordHash, old_password) : verifyUnknownInSlot(old_password);
  if (!verified) return refused(kBusyRetry);
  if (!known || !*verified) {
    outcome = Outcome::Failed;
    return err(Error(std::string(kInvalidCredentials), ErrorKind::Permission));
  }
  outcome = Outcome::Succeeded;
  if (char_count(new_password) < kMinPasswordChars) return err(Error(std::string(kPasswordTooShort), ErrorKind::Invalid));
  auto hash = hashInSlot(new_password);
  if (!hash) return refused(kBusyRetry);
  if (!*hash) return err(hash->error());
  if (auto st = store_.UpsertPassword(username, **hash, (*user)->Role); !st) return err(st.error());
  if (auto st = store_.DeleteUserSessions(username, keep_session); !st) return err(st.error());
  return {};
}

bool Service::TOTPEnabled(std::string_view username) {
  auto user = store_.GetUser(username);
  return user && user->has_value() && !(*user)->TOTPSecret.empty();
}

Result<TOTPKey> Service::EnrollTOTP(std::string_view username) {
  auto bytes = random_bytes(kTOTPSecretBytes);
  if (!bytes) return std::unexpected(bytes.error());
  std::string secret = base32_encode(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  std::string url = totp_key_uri(username, secret);
  return TOTPKey{std::move(secret), std::move(url)};
}

Status Service::VerifyTOTP(std::string_view username, std::string_view secret, std::string_view code) {
  if (!totp_valid(secret, code, now())) return refuse(kInvalidCode, ErrorKind::Invalid);
  return store_.SetUserTOTP(username, secret);
}

Status Service::DisableTOTP(std::string_view username, std::string_view password) {
  auto user = store_.GetUser(username);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value()) return refuse(kInvalidCredentials, ErrorKind::Permission);
  auto verified = verifyInSlot((*user)->PasswordHash, password);
  if (!verified) return refuse(kHashesBusy, ErrorKind::Unavailable);
  if (!*verified) return refuse(kInvalidCredentials, ErrorKind::Permission);
  return store_.SetUserTOTP(username, "");
}

}  // namespace qova::auth
