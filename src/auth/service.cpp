/*
 * Checks credentials, issues sessions and changes what is stored about a user. Login() and
 * ChangePassword() share one path: an Attempt asks the limiter, checkPassword() loads the user and
 * verifies the hash inside a slot of the hash gate, and the Attempt's destructor reports the
 * outcome. A login ends in a stored session token, which Authenticate() later resolves to a user.
 * Setup() and Reset() meet in upsert(), which hashes, stores and then disarms the setup code.
 * setupMu_ guards that code and its path.
 */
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
size_t charCount(std::string_view s) {
  size_t n = 0;
  // The second value of decodeRune() is the number of bytes used, so a two-byte letter moves i by
  // 2 and n by 1.
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).second;
  return n;
}

// A sign-in failure that is not the limiter's and needs no TOTP code.
std::unexpected<LoginError> loginError(Error e) {
  return std::unexpected(LoginError{std::move(e), false, std::nullopt});
}

// A refusal by the limiter (or by busy hash slots, told as a short lock).
std::unexpected<LoginError> lockedOut(std::chrono::nanoseconds wait) {
  LockoutError lockout{wait};
  return std::unexpected(LoginError{Error(lockout.Error(), ErrorKind::Permission), false, lockout});
}

// The limiter counts a password attempt against the address and the name.
std::vector<std::string> attemptKeys(std::string_view clientAddress, std::string_view username) {
  // The prefixes keep an address and a user of the same spelling apart. Reset() spells out the
  // same keys, so a change of form must be made in both places.
  return {"ip:" + std::string(clientAddress), "user:" + std::string(username)};
}

bool sameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of a guess was right. The sizes are compared first because it reads a.size() bytes
  // from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string LockoutError::Error() const {
  using namespace std::chrono;
  // duration_cast cuts off the fraction, so adding half a second rounds to the nearest: 1.4 s
  // becomes 1 s and 1.5 s becomes 2 s.
  auto whole = duration_cast<seconds>(RetryAfter + milliseconds(500));
  if (RetryAfter.count() <= 0) whole = seconds(0);
  return fmt::format("too many failed login attempts; retry in {}", durationText(whole));
}

// One hexadecimal digit carries 4 bits, so 32 bytes of randomness take 64 characters.
Result<std::string> randomToken() { return randomHexChars(kTokenBytes * 2); }

// The limiter gets the same clock, so locks, session ends and TOTP checks follow one source of
// time.
Service::Service(store::Store& store, std::string apiToken, Clock clock)
    : store_(store), apiToken(std::move(apiToken)), clock_(clock), limiter(clock) {}

std::unique_ptr<Service> New(store::Store& store, std::string apiToken, Clock clock) {
  return std::make_unique<Service>(store, std::move(apiToken), std::move(clock));
}

SystemTime Service::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

bool Service::SetupRequired() {
  // A store error answers false, so a store that cannot be read does not open the first-time
  // setup.
  auto n = store_.UserCount();
  return n && *n == 0;
}

Status Service::Setup(std::string_view username, std::string_view password) {
  if (!SetupRequired()) return refuse(kAlreadySetUp, ErrorKind::Exists);
  return upsert(username, password);
}

Status Service::Reset(std::string_view username, std::string_view password) {
  // A failed upsert returns before the limiter is touched, so the counts are cleared only once the
  // new password is stored.
  if (auto st = upsert(username, password); !st) return st;
  // The documented way out of a lock-out: the user's count and the
  // loopback address's go, so the operator can sign in from the machine at
  // once. Other addresses keep theirs.
  limiter.reset({"user:" + std::string(username), "ip:127.0.0.1", "ip:::1", "ip:::ffff:127.0.0.1"});
  return {};
}

Result<bool> Service::armSetupCode(const std::string& path) {
  if (!SetupRequired()) {
    std::lock_guard lock(setupMu_);
    setupCodePath_ = path;
    setupCode_.clear();
    std::error_code ec;
    // Removing a file that does not exist is no error for remove(), so ec is set only when a real
    // file could not be deleted.
    std::filesystem::remove(path, ec);
    if (ec) return fail("remove setup code {}: {}", path, ec.message());
    return false;
  }
  auto code = randomHexChars(kSetupCodeChars);
  if (!code) return std::unexpected(code.error());
  std::lock_guard lock(setupMu_);
  // The file is written before the code is kept in memory: if the write fails, no code becomes
  // valid that the operator could not read.
  if (auto st = writeFileAtomic(path, *code + "\n", {.mode = 0600, .durable = true}); !st) {
    return wrap(st.error(), "write setup code");
  }
  setupCode_ = std::move(*code);
  setupCodePath_ = path;
  return true;
}

bool Service::setupCodeMatches(std::string_view code) {
  std::lock_guard lock(setupMu_);
  // An empty setupCode_ means no code is armed; without the first test an empty input would equal
  // it. Trimming drops the line end that the file carries after the code.
  return !setupCode_.empty() && sameSecret(trimSpace(code), setupCode_);
}

void Service::disarmSetupCode() {
  std::lock_guard lock(setupMu_);
  // No path is known until armSetupCode() has run, so there is nothing to remove.
  if (setupCodePath_.empty()) return;
  setupCode_.clear();
  std::error_code ec;
  std::filesystem::remove(setupCodePath_, ec);  // a leftover file holds a dead code
}

Status Service::upsert(std::string_view username, std::string_view password) {
  std::string_view name = trimSpace(username);
  if (name.empty()) return refuse(kUsernameRequired, ErrorKind::Invalid);
  // The cheap checks come before hashInSlot(), so input that is refused anyway does not occupy a
  // hash slot.
  if (charCount(password) < kMinPasswordChars) return refuse(kPasswordTooShort, ErrorKind::Invalid);
  auto hash = hashInSlot(password);
  // There are two layers to unwrap: an empty optional means no slot came free, while an error in
  // the inner Result means the hashing itself failed.
  if (!hash) return refuse(kHashesBusy, ErrorKind::Unavailable);
  if (!*hash) return std::unexpected(hash->error());
  if (auto st = store_.UpsertPassword(name, **hash, kAdminRole); !st) return st;
  // Only a stored user ends the setup code. Disarming earlier would leave a failed setup without a
  // code to try again.
  disarmSetupCode();
  return {};
}

// An empty result means the password was not checked at all for want of a slot. Callers must keep
// it apart from false, which is a wrong password.
std::optional<bool> Service::verifyInSlot(std::string_view stored, std::string_view password) {
  if (!hashes_.acquire(kHashWait)) return std::nullopt;
  bool ok = verifyPassword(stored, password);
  hashes_.release();
  return ok;
}

std::optional<Result<std::string>> Service::hashInSlot(std::string_view password) {
  if (!hashes_.acquire(kHashWait)) return std::nullopt;
  auto hash = hashPassword(password);
  hashes_.release();
  return hash;
}

std::optional<bool> Service::verifyUnknownInSlot(std::string_view password) {
  if (!hashes_.acquire(kHashWait)) return std::nullopt;
  bool made = false;
  // call_once holds back parallel first callers until the function has ended, so dummyHash_ can be
  // read afterwards without a lock. The local made is true only in the call that ran it and has
  // thereby already paid for one hash.
  std::call_once(dummyOnce_, [&] {
    // A random password nobody knows, hashed with the real parameters: this
    // hash is the cost of this first check. If it cannot be made, unknown
    // names are answered without the cost.
    made = true;
    auto secret = randomHexChars(32);
    if (!secret) return;
    if (auto hash = hashPassword(*secret)) dummyHash_ = *hash;
  });
  if (!made) (void)verifyPassword(dummyHash_, password);
  hashes_.release();
  // The result of the check is dropped, since no password may be right for an unknown name.
  return false;
}

std::expected<store::User, LoginError> Service::checkPassword(Attempt& attempt, std::string_view username,
                                                              std::string_view password) {
  // A refused attempt ends here, before it costs a store read or a hash.
  if (auto wait = attempt.refusedFor(); wait.count() > 0) return lockedOut(wait);
  auto user = store_.GetUser(username);
  if (!user) return loginError(user.error());
  // An unknown name costs the same verification as a wrong password.
  const bool known = user->has_value();
  auto verified = known ? verifyInSlot((*user)->PasswordHash, password) : verifyUnknownInSlot(password);
  // A busy gate says nothing about the password, so the outcome stays Neither and the keys are not
  // charged with a failure. A store error above is treated the same way.
  if (!verified) return lockedOut(kBusyRetry);
  if (!known || !*verified) {
    attempt.outcome = Outcome::Failed;
    // The text is the same for an unknown name and a wrong password, so the answer does not tell
    // which names exist.
    return loginError(Error(std::string(kInvalidCredentials), ErrorKind::Permission));
  }
  // Success is not recorded here: the caller sets it, because Login() may still have a second
  // factor to check.
  return std::move(**user);
}

std::expected<std::string, LoginError> Service::Login(std::string_view username, std::string_view password,
                                                      std::string_view code, std::string_view clientAddress) {
  auto reject = [](std::string_view text) {
    // The true marks the error as one that a TOTP code could settle, unlike those from
    // loginError().
    return std::unexpected(LoginError{Error(std::string(text), ErrorKind::Permission), true, std::nullopt});
  };
  // Declared before the checks so that its destructor runs on each return below and reports
  // whatever outcome was set by then.
  Attempt attempt(limiter, attemptKeys(clientAddress, username));
  auto user = checkPassword(attempt, username, password);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!user->TOTPSecret.empty()) {
    // A missing code is the normal first step of a two-step sign-in and not a guess, so the
    // outcome stays Neither.
    if (code.empty()) return reject(kTOTPRequired);
    if (!totpValid(user->TOTPSecret, code, now())) {
      // A wrong code counts like a wrong password, so someone who knows the password still gets
      // locked out after five wrong codes in a window.
      attempt.outcome = Outcome::Failed;
      return reject(kTOTPRequired);
    }
  }
  // Set only after both factors passed, since success wipes the failure count. It comes before the
  // session is made because a store error there does not make the credentials wrong.
  attempt.outcome = Outcome::Succeeded;
  auto token = randomToken();
  if (!token) return loginError(token.error());
  if (auto st = store_.CreateSession(*token, username, now() + kSessionLifetime); !st) return loginError(st.error());
  (void)store_.DeleteExpiredSessions();  // housekeeping only; the sign-in stands
  return *token;
}

Status Service::Logout(std::string_view sessionToken) { return store_.DeleteSession(sessionToken); }

std::optional<std::string> Service::Authenticate(std::string_view authorization,
                                                 const std::optional<std::string>& sessionCookie) {
  // substr() clamps its length, so a header shorter than the prefix simply compares unequal. An
  // empty apiToken switches this way in off; otherwise a bare "Bearer " would match it.
  if (authorization.substr(0, kBearer.size()) == kBearer && !apiToken.empty() &&
      sameSecret(authorization.substr(kBearer.size()), apiToken)) {
    return std::string(kLocalUser);
  }
  // A bearer value that does not match does not end the check: a valid
  // session on the same request still authenticates it.
  if (sessionCookie) {
    auto user = store_.SessionUser(*sessionCookie);
    // A store error and an unknown session both fall through to no user.
    if (user && user->has_value()) return **user;
  }
  return std::nullopt;
}

std::expected<void, LoginError> Service::ChangePassword(std::string_view username, std::string_view oldPassword,
                                                        std::string_view newPassword, std::string_view clientAddress,
                                                        std::string_view keepSession) {
  Attempt attempt(limiter, attemptKeys(clientAddress, username));
  auto user = checkPassword(attempt, username, oldPassword);
  if (!user) return std::unexpected(std::move(user.error()));
  // The old password was right, so the attempt is settled here; a new password that is too short
  // must not count as a failed guess.
  attempt.outcome = Outcome::Succeeded;
  if (charCount(newPassword) < kMinPasswordChars) {
    return loginError(Error(std::string(kPasswordTooShort), ErrorKind::Invalid));
  }
  auto hash = hashInSlot(newPassword);
  if (!hash) return lockedOut(kBusyRetry);
  if (!*hash) return loginError(hash->error());
  // UpsertPassword() takes a role as well, so the user's present one is handed back to keep it
  // unchanged.
  if (auto st = store_.UpsertPassword(username, **hash, user->Role); !st) return loginError(st.error());
  // Sessions are deleted after the new hash is stored. If this step fails, the caller gets an
  // error although the new password already holds.
  if (auto st = store_.deleteUserSessions(username, keepSession); !st) return loginError(st.error());
  return {};
}

bool Service::TOTPEnabled(std::string_view username) {
  auto user = store_.GetUser(username);
  // An empty TOTPSecret means the second factor is off, the same test that Login() makes. A store
  // error or an unknown name also answers false.
  return user && user->has_value() && !(*user)->TOTPSecret.empty();
}

// Nothing is stored yet: the secret only goes to the caller, who hands it back to VerifyTOTP().
// Base32 carries 5 bits a character, so 20 bytes become 32 characters.
Result<TOTPKey> Service::EnrollTOTP(std::string_view username) {
  auto bytes = randomBytes(kTOTPSecretBytes);
  if (!bytes) return std::unexpected(bytes.error());
  std::string secret = base32Encode(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  std::string url = totpKeyUri(username, secret);
  return TOTPKey{std::move(secret), std::move(url)};
}

Status Service::VerifyTOTP(std::string_view username, std::string_view secret, std::string_view code) {
  // The code is checked against the secret passed in, not a stored one. This proves that the
  // user's device produces valid codes before sign-in starts to demand them.
  if (!totpValid(secret, code, now())) return refuse(kInvalidCode, ErrorKind::Invalid);
  return store_.SetUserTOTP(username, secret);
}

Status Service::DisableTOTP(std::string_view username, std::string_view password) {
  auto user = store_.GetUser(username);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value()) return refuse(kInvalidCredentials, ErrorKind::Permission);
  auto verified = verifyInSlot((*user)->PasswordHash, password);
  // No free slot is reported as unavailable, so a caller can tell it from a wrong password and try
  // again.
  if (!verified) return refuse(kHashesBusy, ErrorKind::Unavailable);
  if (!*verified) return refuse(kInvalidCredentials, ErrorKind::Permission);
  return store_.SetUserTOTP(username, "");
}

}  // namespace qova::auth
