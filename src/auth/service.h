// Who is calling the API, and the control panel's accounts: the local API
// token (caller "local"), password accounts with an optional TOTP second
// factor, login sessions, and the in-memory sign-in limiter. Accounts and
// sessions live in the state store; no secret (token, password, TOTP secret,
// session id) ever goes into a log line or an error text.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/limiter.h"
#include "base/error.h"
#include "store/store.h"

namespace httplib {
struct Request;
}

namespace qova::auth {

// The user name of a request that carries the bearer API token.
inline constexpr std::string_view kLocalUser = "local";
// The session cookie's name.
inline constexpr std::string_view kSessionCookie = "qova_session";
// How long a session lasts from its creation.
inline constexpr std::chrono::seconds kSessionLifetime{604800};
inline constexpr size_t kMinPasswordChars = 8;
// Password hashes that may run at once, and how long another waits for one
// of them before it is told to retry.
inline constexpr int kHashSlots = 2;
inline constexpr std::chrono::milliseconds kHashWait{10000};

// The service's own answers, for callers that compare texts in tests.
inline constexpr std::string_view kAlreadySetUp = "already set up";
inline constexpr std::string_view kUsernameRequired = "username is required";
inline constexpr std::string_view kPasswordTooShort = "password must be at least 8 characters";
inline constexpr std::string_view kInvalidCredentials = "invalid username or password";
inline constexpr std::string_view kTOTPRequired = "totp code required";
inline constexpr std::string_view kInvalidCode = "invalid code";
// The setup code file's name in the data folder.
inline constexpr std::string_view kSetupCodeFile = "setup-code";
inline constexpr std::string_view kHashesBusy = "too many password checks at once; retry shortly";

// A refused sign-in while a key of the attempt is locked.
struct LockoutError {
  // How long the longest lock among the attempt's keys still lasts.
  std::chrono::nanoseconds RetryAfter{0};
  // "too many failed login attempts; retry in 14m59s" (RetryAfter rounded to
  // whole seconds, half a second up).
  std::string Error() const;
};

// Why a sign-in failed. The routes tell the cases apart by these fields,
// never by the text.
struct LoginError {
  qova::Error error;
  // The account needs a TOTP code and none, or a wrong one, was given.
  bool totpRequired = false;
  // Set when the attempt was refused by the limiter.
  std::optional<LockoutError> lockout;
};

// A new TOTP key as EnrollTOTP hands it out; nothing of it is stored.
struct TOTPKey {
  std::string secret;  // 32 base32 characters (20 random bytes)
  std::string url;     // otpauth key URI
};

class Service {
 public:
  // REQUIRES: the store outlives the service. `clock` drives the limiter,
  // session expiry and TOTP steps (the system clock when empty).
  Service(store::Store& store, std::string apiToken, Clock clock = {});

  // True when the account count reads as 0.
  bool SetupRequired();
  // Creates the first account; "already set up" unless SetupRequired.
  Status Setup(std::string_view username, std::string_view password);

  // The one-time setup code: while no account exists, a fresh random code
  // is written (mode 0600, replacing any earlier one) to `path` and kept
  // in memory, and the answer is true; once an account exists the file is
  // removed and the answer is false. The code leaves the machine only
  // through that file: whoever can read it (root, the daemon's own user)
  // may create the first account without the API token. An account made
  // by Setup or Reset removes the code and its file.
  Result<bool> armSetupCode(const std::string& path);
  // True while a setup code is armed and `code` (surrounding white space
  // ignored) is it, compared in constant time.
  bool setupCodeMatches(std::string_view code);
  // Sets the password of any account, creating it when missing, and lifts
  // the sign-in limiter's lock on that user and on the loopback address.
  Status Reset(std::string_view username, std::string_view password);

  // Checks the credentials (and the TOTP code when the account has one),
  // counting failures in the limiter, and answers a new session token. The
  // attempt counts as in flight from before the hash, so a sixth parallel
  // guess is refused (lockout, RetryAfter kBusyRetry) even before the first
  // five have failed; a hash that finds no free slot within kHashWait is
  // refused the same way. An unknown user name costs one verification
  // against a dummy hash, so names cannot be told apart by timing.
  std::expected<std::string, LoginError> Login(std::string_view username, std::string_view password,
                                               std::string_view code, std::string_view clientAddress);
  Status Logout(std::string_view sessionToken);

  // The caller of a request: "local" for "Bearer <API token>" (compared in
  // constant time), else the user of a live `qova_session` cookie, else
  // nullopt. A store failure counts as no session.
  std::optional<std::string> Authenticate(const httplib::Request& request);
  // The same decision from the Authorization header and the session cookie's
  // value (nullopt when the request has none).
  std::optional<std::string> Authenticate(std::string_view authorization,
                                          const std::optional<std::string>& sessionCookie);

  // Needs the old password. Goes through the sign-in limiter (keys of the
  // address and the user, refusals as Login's lockout) and the hash slots;
  // on success every other
  // session of the user ends (the one with token `keepSession` stays), so
  // a stolen session does not outlive the new password.
  std::expected<void, LoginError> ChangePassword(std::string_view username, std::string_view oldPassword,
                                                 std::string_view newPassword, std::string_view clientAddress,
                                                 std::string_view keepSession);
  // True when the account can be read, exists and has a TOTP secret.
  bool TOTPEnabled(std::string_view username);
  // A new key for the account; stores nothing. Fails only with the random
  // source.
  Result<TOTPKey> EnrollTOTP(std::string_view username);
  // Stores the secret (TOTP on) when the code is valid for it; else
  // "invalid code".
  Status VerifyTOTP(std::string_view username, std::string_view secret, std::string_view code);
  // Clears the secret when the password is right; else
  // "invalid username or password".
  Status DisableTOTP(std::string_view username, std::string_view password);

 private:
  SystemTime now() const;
  Status upsert(std::string_view username, std::string_view password);
  // verifyPassword / hashPassword inside a hash slot; nullopt when no slot
  // came free in time.
  std::optional<bool> verifyInSlot(std::string_view stored, std::string_view password);
  std::optional<Result<std::string>> hashInSlot(std::string_view password);
  // For a name without an account: one derivation in a hash slot, the same
  // cost as checking a real password. The first one makes the dummy hash
  // that later ones are checked against. Always false; nullopt when no slot
  // came free in time.
  std::optional<bool> verifyUnknownInSlot(std::string_view password);

  // The account behind a password attempt under the limiter: refused while
  // `attempt` was not admitted or no hash slot came free (lockout); an
  // unknown name or a wrong password marks the attempt Failed and answers
  // "invalid username or password". The caller decides the outcome of an
  // attempt that gets past this check.
  std::expected<store::User, LoginError> checkPassword(Attempt& attempt, std::string_view username,
                                                       std::string_view password);

  // Removes the setup code and its file (an account exists now).
  void disarmSetupCode();

  store::Store& store_;
  std::string apiToken;
  std::mutex setupMu_;
  std::string setupCode_;      // empty when none is armed
  std::string setupCodePath_;  // its file
  Clock clock_;
  Limiter limiter;
  HashGate hashes_{kHashSlots};
  std::once_flag dummyOnce_;
  std::string dummyHash_;
};

// A service over the store with that token and a fresh limiter.
std::unique_ptr<Service> New(store::Store& store, std::string apiToken, Clock clock = {});

// The value of the first `qova_session` cookie of the request, if any.
std::optional<std::string> sessionCookie(const httplib::Request& request);
// The same from the request's Cookie header values.
std::optional<std::string> sessionCookie(const std::vector<std::string>& cookieHeaders);

// A session or API token: 64 lowercase hexadecimal characters from 32
// secure random bytes.
Result<std::string> randomToken();

}  // namespace qova::auth
