// The authentication service over a real store: accounts, sign-in with the
// limiter and TOTP, sessions, and the caller of a request.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth/password.h"
#include "auth/service.h"
#include "auth/totp.h"
#include "testsupport.h"

namespace qova::auth {
namespace {

using namespace std::chrono;

// Every character is the same, so a token cut by one or extended by another 'a' differs from this
// one in length alone. That lets the bearer cases catch a comparison that stops at the shorter
// string.
const std::string kToken(64, 'a');

// Each test gets its own directory, database and service. Store and service both read the time
// from the fixture's now, so expiry and lockouts are reached by moving that value and no test has
// to sleep.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open((dir / "qova.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    // This clock and the one given to the service read the member at the time of the call, not a
    // copy of it. One advance() therefore moves both, and they can't disagree about what has
    // expired.
    db->setClock([this] { return now; });
    service = New(*db, kToken, [this] { return now; });
  }

  // Returns the session token. A refused sign-in is recorded with EXPECT and gives an empty token,
  // so the test runs on and later checks may fail as a result. The default address is the same as
  // in loginError, so failures and successes meet in one limiter entry unless a test names another
  // address.
  std::string loginOk(const std::string& user, const std::string& password, const std::string& code = "",
                      const std::string& ip = "10.0.0.1") {
    auto got = service->Login(user, password, code, ip);
    EXPECT_TRUE(got) << (got ? "" : got.error().error.message());
    return got ? *got : "";
  }

  // The error is read only after a refusal. An unexpected success is recorded as a failure and
  // returns an empty text instead.
  std::string loginError(const std::string& user, const std::string& password, const std::string& code = "",
                         const std::string& ip = "10.0.0.1") {
    auto got = service->Login(user, password, code, ip);
    EXPECT_FALSE(got);
    return got ? "" : got.error().error.message();
  }

  // The cast is explicit because nanoseconds don't convert by themselves to a clock with coarser
  // ticks; a remainder below one tick is cut off.
  void advance(nanoseconds d) { now += duration_cast<SystemTime::duration>(d); }

  // Members are destroyed from the last to the first. The service goes before the store it was
  // built on, and the directory goes after the database file inside it is no longer in use.
  qova::testing::TempDir dir;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Service> service;
  // A fixed start makes every run alike. 1797269772 leaves a remainder of 12 when divided by 30,
  // so tests begin 12 seconds into a one-time code step.
  SystemTime now = SystemTime(seconds(1797269772));
};

// The name is given with spaces on both sides and looked up without them, which shows that setup
// trims before it stores.
TEST_F(ServiceTest, SetupOnceWithATrimmedName) {
  EXPECT_TRUE(service->SetupRequired());
  ASSERT_TRUE(service->Setup("  alice  ", "12345678"));
  EXPECT_FALSE(service->SetupRequired());
  auto user = db->GetUser("alice").value();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Role, "admin");
  EXPECT_TRUE(verifyPassword(user->PasswordHash, "12345678"));
  // A name not yet taken is used here, so the refusal can only come from setup having been done
  // already, not from a clash of names.
  auto again = service->Setup("bob", "12345678");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kAlreadySetUp);
}

// The cases go through Reset because it can be called again and again, while Setup refuses once an
// account exists. The last two cases both write the account "u", so the second one replaces the
// password set by the first.
TEST_F(ServiceTest, AccountInputIsChecked) {
  struct Case {
    const char* user;
    std::string password;
    std::string_view want;  // empty: accepted
  };
  const Case cases[] = {
      {"   ", "12345678", kUsernameRequired},
      {"", "12345678", kUsernameRequired},
      {"u", "1234567", kPasswordTooShort},
      // Seven letters that take fourteen bytes are still seven characters.
      {"u", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", kPasswordTooShort},
      {"u", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", ""},
      {"u", "12345678", ""},
  };
  for (const Case& c : cases) {
    auto st = service->Reset(c.user, c.password);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.user;
    } else {
      ASSERT_FALSE(st) << c.user;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST_F(ServiceTest, LoginCreatesASessionThatAuthenticates) {
  ASSERT_TRUE(service->Setup("alice", "correct horse"));
  std::string token = loginOk("alice", "correct horse");
  ASSERT_EQ(token.size(), 64u);
  // 64 characters, all of them lower-case hexadecimal digits, stand for 32 bytes.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(service->Authenticate("", token), std::optional<std::string>("alice"));

  // The lifetime is inclusive: the session still counts at exactly kSessionLifetime and is gone
  // one second later. The use at the limit doesn't renew it either, or the check after the extra
  // second would still find alice.
  advance(kSessionLifetime);
  EXPECT_EQ(service->Authenticate("", token), std::optional<std::string>("alice"));
  advance(seconds(1));
  EXPECT_EQ(service->Authenticate("", token), std::nullopt) << "expired";

  std::string second = loginOk("alice", "correct horse");
  ASSERT_TRUE(service->Logout(second));
  EXPECT_EQ(service->Authenticate("", second), std::nullopt) << "logged out";
  // The successful sign-in removed the expired session.
  EXPECT_EQ(db->SessionUser(token).value(), std::nullopt);
}

// A wrong password and an unknown name give one and the same message, so the answer doesn't tell
// which names exist. Three failures stay below the limit of five, so the limiter doesn't answer in
// place of the credential check.
TEST_F(ServiceTest, WrongCredentialsLookTheSame) {
  ASSERT_TRUE(service->Setup("alice", "correct horse"));
  EXPECT_EQ(loginError("alice", "wrong horse"), kInvalidCredentials);
  EXPECT_EQ(loginError("nobody", "correct horse"), kInvalidCredentials);
  EXPECT_EQ(loginError(" alice", "correct horse"), kInvalidCredentials) << "sign-in names are not trimmed";
}

TEST_F(ServiceTest, FiveFailuresLockTheNameAndTheAddress) {
  ASSERT_TRUE(service->Setup("alice", "correct horse"));
  ASSERT_TRUE(service->Reset("bob", "correct horse"));
  // The fifth failure itself still gets the ordinary answer. The lock shows from the sixth attempt
  // on, and then even the right password is refused.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(loginError("alice", "wrong"), kInvalidCredentials) << i;

  auto locked = service->Login("alice", "correct horse", "", "10.0.0.1");
  ASSERT_FALSE(locked);
  ASSERT_TRUE(locked.error().lockout.has_value());
  EXPECT_FALSE(locked.error().totpRequired);
  // Exactly fifteen minutes, since the test clock has stood still since the fifth failure.
  EXPECT_EQ(locked.error().lockout->RetryAfter, minutes(15));
  EXPECT_EQ(locked.error().error.message(), "too many failed login attempts; retry in 15m0s");

  // The failures were counted once for the name and once for the address. Alice is refused from a
  // new address by her name, bob from the old address by that address, and bob from the new
  // address matches neither lock and gets in.
  EXPECT_TRUE(service->Login("alice", "correct horse", "", "10.0.0.2").error().lockout) << "name from elsewhere";
  EXPECT_TRUE(service->Login("bob", "correct horse", "", "10.0.0.1").error().lockout) << "address for others";
  loginOk("bob", "correct horse", "", "10.0.0.2");

  // 15m0s less 14m1.4s leaves 58.6 seconds, which is shown rounded to 59s. A further 200 ms leaves
  // 58.4, shown as 58s.
  advance(minutes(14) + seconds(1) + milliseconds(400));
  EXPECT_EQ(service->Login("alice", "correct horse", "", "10.0.0.1").error().error.message(),
            "too many failed login attempts; retry in 59s");
  advance(milliseconds(200));  // 58.4s left
  EXPECT_EQ(service->Login("alice", "correct horse", "", "10.0.0.1").error().error.message(),
            "too many failed login attempts; retry in 58s");
  // This is 0.6 seconds past the end of the original lock. Signing in now works only if the
  // attempts refused in the meantime have not extended it.
  advance(seconds(59));
  loginOk("alice", "correct horse");
}

// Four failures, a success and four more make eight failures without any time passing. The last
// sign-in succeeds only because the one in the middle set the count back to zero.
TEST_F(ServiceTest, SuccessClearsTheCount) {
  ASSERT_TRUE(service->Setup("alice", "correct horse"));
  for (int i = 0; i < 4; ++i) loginError("alice", "wrong");
  loginOk("alice", "correct horse");
  for (int i = 0; i < 4; ++i) loginError("alice", "wrong");
  loginOk("alice", "correct horse");
}

TEST_F(ServiceTest, LockoutMessageRounding) {
  struct Case {
    nanoseconds retry;
    const char* text;
  };
  // The wait is rounded to the nearest second with halves going up: 41.5 becomes 42s, 42.499 stays
  // 42s and 0.4 becomes 0s. Minutes appear only once there are some, and then the seconds are
  // written even when they are zero.
  for (Case c : {Case{minutes(15), "15m0s"}, Case{minutes(14) + seconds(59), "14m59s"},
                 Case{seconds(41) + milliseconds(500), "42s"}, Case{seconds(42) + milliseconds(499), "42s"},
                 Case{milliseconds(400), "0s"}}) {
    EXPECT_EQ(LockoutError{c.retry}.Error(), std::string("too many failed login attempts; retry in ") + c.text);
  }
}

// Enrolling only hands out a secret; it takes effect when the caller sends it back to VerifyTOTP
// with a matching code. From then on sign-in needs both factors until DisableTOTP is called with
// the password.
TEST_F(ServiceTest, TOTPEnrolmentAndSignIn) {
  ASSERT_TRUE(service->Setup("alice", "correct horse"));
  auto key1 = service->EnrollTOTP("alice");
  auto key2 = service->EnrollTOTP("alice");
  ASSERT_TRUE(key1);
  ASSERT_TRUE(key2);
  // Base32 carries five bits in a character, so 32 characters hold a key of 160 bits, or 20 bytes.
  EXPECT_EQ(key1->secret.size(), 32u);
  EXPECT_NE(key1->secret, key2->secret);
  EXPECT_EQ(key1->url, totpKeyUri("alice", key1->secret));
  EXPECT_FALSE(service->TOTPEnabled("alice")) << "enrolment stores nothing";

  const auto key = base32DecodeSecret(key1->secret).value();
  // Codes are numbered by 30-second steps since the Unix epoch. The test clock doesn't move until
  // the lock has to run out, so this step holds for all sign-ins up to that point.
  const uint64_t step = duration_cast<seconds>(now.time_since_epoch()).count() / 30;
  // Two steps back is just outside the accepted window, and the refusal must leave TOTP off. One
  // step back is inside it, and the spaces around that code are ignored.
  auto wrong = service->VerifyTOTP("alice", key1->secret, totpCode(key, step - 2));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), kInvalidCode);
  EXPECT_FALSE(service->TOTPEnabled("alice"));
  ASSERT_TRUE(service->VerifyTOTP("alice", key1->secret, " " + totpCode(key, step - 1) + " "));
  EXPECT_TRUE(service->TOTPEnabled("alice"));

  // Right password, no code: asked for one, nothing counted.
  for (int i = 0; i < 6; ++i) {
    // Six rounds are one more than the limiter allows. Had these attempts been counted, the last
    // one would report a lockout instead of asking for the code.
    auto need = service->Login("alice", "correct horse", "", "10.0.0.1");
    ASSERT_FALSE(need);
    EXPECT_TRUE(need.error().totpRequired);
    EXPECT_EQ(need.error().error.message(), kTOTPRequired);
  }
  // Right password, wrong code: the same answer, counted.
  for (int i = 0; i < 5; ++i) {
    auto bad = service->Login("alice", "correct horse", "000000", "10.0.0.1");
    ASSERT_FALSE(bad);
    if (totpCode(key, step) == "000000") GTEST_SKIP() << "the random key's code is 000000";
    EXPECT_TRUE(bad.error().totpRequired);
  }
  EXPECT_TRUE(service->Login("alice", "correct horse", totpCode(key, step), "10.0.0.1").error().lockout);
  advance(minutes(16));
  // Sixteen minutes are 32 steps, so a code for the earlier step would be refused; the step has to
  // be worked out again from the moved clock.
  const uint64_t later = duration_cast<seconds>(now.time_since_epoch()).count() / 30;
  loginOk("alice", "correct horse", totpCode(key, later));

  // Switching the second factor off asks for the password again, so a session alone is not enough
  // to do it.
  auto off = service->DisableTOTP("alice", "wrong password");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), kInvalidCredentials);
  ASSERT_TRUE(service->DisableTOTP("alice", "correct horse"));
  EXPECT_FALSE(service->TOTPEnabled("alice"));
  loginOk("alice", "correct horse");
}

TEST_F(ServiceTest, ParallelGuessesBeyondTheFifthAreRefusedBeforeHashing) {
  ASSERT_TRUE(service->Setup("alice", "right-password"));
  // Twenty guesses at once: only five may be evaluated; the rest are
  // refused as in flight, or as locked once those five have failed.
  constexpr int kGuesses = 20;
  // The threads write these counters at the same time, hence atomics. Each guess lands in exactly
  // one of them, and other collects what must not happen: a success or an error of another kind.
  std::atomic<int> evaluated{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be starting.
    threads.emplace_back([&, i] {
      auto got = service->Login("alice", "guess-" + std::to_string(i), "", "10.0.0.9");
      if (got) {
        ++other;
      } else if (got.error().lockout) {
        ++refused;
      } else if (got.error().error.message() == kInvalidCredentials) {
        ++evaluated;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  // On a loaded machine one of the five may find no hash slot in time and be
  // told to retry as well; never are more than five evaluated.
  EXPECT_LE(evaluated.load(), kLimiterThreshold);
  EXPECT_GE(evaluated.load(), 1);
  // Whatever was not evaluated must have been refused with a lockout, whether it was in flight or
  // already locked, so the two counts add up to twenty.
  EXPECT_EQ(refused.load(), kGuesses - evaluated.load());
  EXPECT_EQ(other.load(), 0);
  // Locked now, also for the right password.
  auto late = service->Login("alice", "right-password", "", "10.0.0.9");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().lockout);
}

TEST_F(ServiceTest, AnUnknownNameCostsAsMuchAsAWrongPassword) {
  ASSERT_TRUE(service->Setup("alice", "right-password"));
  (void)service->Login("nobody", "x", "", "10.0.0.2");  // the dummy hash is made once, up front
  // Real time is measured here with the steady clock, as the fixture's own clock stands still.
  // Neither name nor address collects enough failures to be locked, which would skip the hash and
  // spoil the measurement.
  auto timeOf = [&](const std::string& user, const std::string& ip) {
    auto start = steady_clock::now();
    (void)service->Login(user, "wrong-password", "", ip);
    return steady_clock::now() - start;
  };
  auto known = timeOf("alice", "10.0.0.3");
  // A third is a wide margin for a busy machine: if the known name takes 60 ms, the unknown one
  // has to take more than 20 ms.
  auto unknown = timeOf("nobody", "10.0.0.4");
  // One Argon2 verification each (64 MiB, tens of milliseconds); a skipped
  // hash would answer in microseconds.
  EXPECT_GT(unknown, known / 3) << duration_cast<milliseconds>(unknown).count() << "ms vs "
                                << duration_cast<milliseconds>(known).count() << "ms";
}

TEST_F(ServiceTest, PasswordChangeGoesThroughTheLimiterAndEndsOtherSessions) {
  ASSERT_TRUE(service->Setup("alice", "old-password"));
  std::string mine = loginOk("alice", "old-password");
  std::string other = loginOk("alice", "old-password", "", "10.0.0.7");
  // The caller's own session is passed along so that it can be spared; the one opened from the
  // other address ends with the old password.
  auto changed = service->ChangePassword("alice", "old-password", "new-password", "10.0.0.1", mine);
  ASSERT_TRUE(changed) << changed.error().error.message();
  EXPECT_EQ(service->Authenticate("", mine), "alice");
  EXPECT_EQ(service->Authenticate("", other), std::nullopt) << "a stolen session must not outlive the password";

  // Wrong current passwords count here as they do at sign-in. Otherwise someone holding a session
  // could guess the password without limit.
  for (int i = 0; i < kLimiterThreshold; ++i) {
    auto wrong = service->ChangePassword("alice", "not-it", "another-password", "10.0.0.1", mine);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().error.message(), kInvalidCredentials);
  }
  auto locked = service->ChangePassword("alice", "new-password", "another-password", "10.0.0.1", mine);
  ASSERT_FALSE(locked);
  ASSERT_TRUE(locked.error().lockout);
  // The refused call named the right current password, so the stored hash is checked to make sure
  // that the lock stopped the change itself.
  EXPECT_TRUE(verifyPassword(db->GetUser("alice").value()->PasswordHash, "new-password"));

  advance(minutes(16));
  // The current password is right this time, which leaves the length of the new one as the reason
  // for the refusal.
  auto tooShort = service->ChangePassword("alice", "new-password", "short", "10.0.0.2", mine);
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().error.message(), kPasswordTooShort);
  auto ghost = service->ChangePassword("ghost", "new-password", "another-password", "10.0.0.2", "");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().error.message(), kInvalidCredentials);
}

TEST_F(ServiceTest, AtMostTheSlotsOfHashesRunAtOnceUnknownNamesIncluded) {
  // Each reset hashes a password as well, which is why the peak is taken once and dropped before
  // the threads start.
  for (const char* user : {"alice", "bob", "carol"}) ASSERT_TRUE(service->Reset(user, "right-password"));
  (void)takePeakDerivations();
  // Known and unknown names from several addresses at once; the first
  // unknown name also makes the dummy hash.
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      // Even indexes walk through the accounts (0 alice, 2 bob, 4 carol, 6 alice again) and odd
      // ones make up names. No name comes up more than twice and each address only once, so the
      // limiter doesn't turn attempts away before they reach the hash.
      const std::string user =
          i % 2 == 0 ? std::vector<std::string>{"alice", "bob", "carol"}[i / 2 % 3] : "ghost-" + std::to_string(i);
      (void)service->Login(user, "guess-" + std::to_string(i), "", "10.0.1." + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  const int peak = takePeakDerivations();
  // Without a lower bound the test would also pass if no derivation had been measured at all.
  EXPECT_GE(peak, 1);
  EXPECT_LE(peak, kHashSlots);
}

TEST_F(ServiceTest, BearerTokenAndCookieDecisions) {
  ASSERT_TRUE(service->Setup("alice", "correct horse"));
  std::string session = loginOk("alice", "correct horse");
  struct Case {
    const char* name;
    std::string authorization;
    std::optional<std::string> cookie;
    std::optional<std::string> want;
  };
  // The scheme must be written exactly as "Bearer" with one space, and the token must match in
  // full. A bearer token that doesn't match is not final: the cookie is still tried, and a valid
  // session then decides who the caller is.
  const Case cases[] = {
      {"bearer token", "Bearer " + kToken, std::nullopt, "local"},
      {"lower-case scheme", "bearer " + kToken, std::nullopt, std::nullopt},
      {"two spaces", "Bearer  " + kToken, std::nullopt, std::nullopt},
      {"shorter token", "Bearer " + kToken.substr(1), std::nullopt, std::nullopt},
      {"longer token", "Bearer " + kToken + "a", std::nullopt, std::nullopt},
      {"wrong token, valid session", "Bearer " + std::string(64, 'b'), session, "alice"},
      {"session only", "", session, "alice"},
      {"unknown session", "", std::string(64, 'c'), std::nullopt},
      {"nothing", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(service->Authenticate(c.authorization, c.cookie), c.want) << c.name;

  // With no token configured, a header with nothing after the scheme would equal it in a plain
  // comparison and let anyone in as "local".
  auto noToken = New(*db, "", [this] { return now; });
  EXPECT_EQ(noToken->Authenticate("Bearer ", std::nullopt), std::nullopt) << "an empty token matches nothing";
}

TEST_F(ServiceTest, RequestHeadersAreRead) {
  ASSERT_TRUE(service->Setup("alice", "correct horse"));
  std::string session = loginOk("alice", "correct horse");
  httplib::Request bearer;
  bearer.headers.emplace("Authorization", "Bearer " + kToken);
  EXPECT_EQ(service->Authenticate(bearer), std::optional<std::string>("local"));

  httplib::Request cookies;
  // The cookie appears twice, and the first one has to win; the second value belongs to no
  // session.
  cookies.headers.emplace("Cookie", "theme=dark; qova_session=" + session + "; qova_session=other");
  EXPECT_EQ(service->Authenticate(cookies), std::optional<std::string>("alice"));

  httplib::Request quoted;
  // Header names are compared without regard to case and may repeat, so the session must be found
  // in the second Cookie header too. The quotes around the value are not part of the token.
  quoted.headers.emplace("Cookie", "a=b");
  quoted.headers.emplace("cookie", "qova_session=\"" + session + "\"");
  EXPECT_EQ(sessionCookie(quoted), std::optional<std::string>(session));

  httplib::Request none;
  // One name only begins with the cookie's name and the other only ends with it, so a plain search
  // for the text would wrongly find both.
  none.headers.emplace("Cookie", "qova_sessionx=1; xqova_session=2");
  EXPECT_EQ(sessionCookie(none), std::nullopt);
  EXPECT_EQ(service->Authenticate(none), std::nullopt);
}

TEST_F(ServiceTest, NoSecretInAnyErrorText) {
  ASSERT_TRUE(service->Setup("alice", "correct horse"));
  const std::string password = "s3cret-password-text";
  std::vector<std::string> texts;
  // Takes the results of all the calls below. Sign-in and password change wrap their error
  // together with the lockout details, the others return it directly, and the requires test picks
  // the right form at compile time. Successful results add nothing.
  auto collect = [&](const auto& result) {
    if (!result) {
      if constexpr (requires { result.error().error; }) {
        texts.push_back(result.error().error.message());
      } else {
        texts.push_back(result.error().message());
      }
    }
  };
  collect(service->Login("alice", password, "", "1.2.3.4"));
  collect(service->Login("nobody", password, "", "1.2.3.4"));
  // The same text serves as current and new password, so a message quoting either would be caught.
  // This is only the third failure from the address, so the limiter doesn't yet replace the
  // messages under test.
  collect(service->ChangePassword("alice", password, password, "1.2.3.4", ""));
  collect(service->DisableTOTP("alice", password));
  collect(service->VerifyTOTP("alice", "JBSWY3DPEHPK3PXP", "123456"));
  collect(service->Reset("alice", "short"));
  ASSERT_FALSE(texts.empty());
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(password), std::string::npos) << t;
    EXPECT_EQ(t.find("JBSWY3DPEHPK3PXP"), std::string::npos) << t;
    EXPECT_EQ(t.find(kToken), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace qova::auth
