// Panel accounts and login sessions.
#include <chrono>

#include "store/store.h"

namespace qova::store {

Result<int64_t> Store::UserCount() {
  std::lock_guard lock(mu_);
  auto n = oneLocked<int64_t>("SELECT count(*) FROM users", [](const Stmt& q) { return q.integer(0); });
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

Result<std::optional<User>> Store::GetUser(std::string_view username) {
  std::lock_guard lock(mu_);
  return oneLocked<User>(
      "SELECT username, password_hash, totp_secret, role FROM users WHERE username = ?",
      [](const Stmt& q) {
        return User{q.text(0), q.text(1), q.text(2), q.text(3)};
      },
      username);
}

// For a username already stored, the conflict branch replaces only password_hash. The role
// argument is then ignored, and the stored role, totp_secret and created_at stay as they were: a
// "viewer" row upserted with role "admin" remains "viewer".
Status Store::UpsertPassword(std::string_view username, std::string_view passwordHash, std::string_view role) {
  std::lock_guard lock(mu_);
  return execLocked(
      "INSERT INTO users (username, password_hash, role, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(username) DO UPDATE SET password_hash = excluded.password_hash",
      username, passwordHash, role, now());
}

// Only an existing row is changed; an unknown username does not create one.
Status Store::SetUserTOTP(std::string_view username, std::string_view secret) {
  std::lock_guard lock(mu_);
  return execLocked("UPDATE users SET totp_secret = ? WHERE username = ?", secret, username);
}

Status Store::CreateSession(std::string_view token, std::string_view username, SystemTime expires) {
  std::lock_guard lock(mu_);
  // The expiry is stored as text that SessionUser parses back and DeleteExpiredSessions compares
  // with now() as a string, so its format must stay in step with both.
  return execLocked("INSERT INTO sessions (token, username, created_at, expires_at) VALUES (?, ?, ?, ?)", token,
                    username, now(), rfc3339(expires));
}

// An unknown token, an unparsable expiry and an expired session all give an empty optional; an
// error means the query itself failed. Expired rows are not deleted here.
Result<std::optional<std::string>> Store::SessionUser(std::string_view token) {
  struct Row {
    std::string username;
    std::string expires;
  };
  std::unique_lock lock(mu_);
  auto row = oneLocked<Row>(
      "SELECT username, expires_at FROM sessions WHERE token = ?",
      [](const Stmt& q) {
        return Row{q.text(0), q.text(1)};
      },
      token);
  // The row owns its strings, so parsing and the clock call need no lock.
  lock.unlock();
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<std::string>();
  auto expires = parseRfc3339((*row)->expires);
  if (!expires) return std::optional<std::string>();
  SystemTime current = clock_ ? clock_() : std::chrono::system_clock::now();
  // The comparison is strict, so a session expiring at 12:00:00 is still accepted at exactly that
  // instant. DeleteExpiredSessions draws the same line with its "<".
  if (current > *expires) return std::optional<std::string>();
  return std::optional<std::string>((*row)->username);
}

Status Store::DeleteSession(std::string_view token) {
  std::lock_guard lock(mu_);
  return execLocked("DELETE FROM sessions WHERE token = ?", token);
}

// Deletes the user's sessions except the one whose token equals keep.
Status Store::deleteUserSessions(std::string_view username, std::string_view keep) {
  std::lock_guard lock(mu_);
  return execLocked("DELETE FROM sessions WHERE username = ? AND token <> ?", username, keep);
}

Status Store::DeleteExpiredSessions() {
  std::lock_guard lock(mu_);
  // Both sides are UTC RFC 3339 texts of one form, so text order is time order.
  return execLocked("DELETE FROM sessions WHERE expires_at < ?", now());
}

}  // namespace qova::store
