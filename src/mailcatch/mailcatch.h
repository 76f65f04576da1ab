// Package mailcatch is the small development mail catcher the program runs
// itself where no packaged catcher exists: an SMTP listener that keeps the
// newest messages in a folder, a read-only HTML page that lists them, and a
// sendmail mode that hands one message from standard input to the SMTP
// listener (PHP's sendmail_path). It listens only on loopback, bounds every
// read, and never relays or sends anything on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qova::mailcatch {

// The hidden first word of the command line that runs the catcher
// ("qova mail-catcher serve ..." / "qova mail-catcher sendmail ...").
inline constexpr std::string_view kCommand = "mail-catcher";

// Bounds: the folder keeps the newest kMaxMessages and at most
// kMaxFolderBytes, dropping the oldest first; a bigger message is refused; a
// longer line ends the session; at most kMaxSessions SMTP sessions (and
// kMaxPageConnections page requests) at once, each ended after kSessionLimit,
// or after kIdleLimit of silence (kDataIdleLimit while message text is read:
// a client may compose between lines). While the folder's file system has
// less than kMinFreeShare of its size free, new messages are refused (452).
inline constexpr size_t kMaxMessages = 1000;
inline constexpr size_t kMaxMessageBytes = 10 * 1024 * 1024;
inline constexpr uint64_t kMaxFolderBytes = 256 * 1024 * 1024;
inline constexpr size_t kMaxLineBytes = 64 * 1024;
inline constexpr size_t kMaxSessions = 256;
inline constexpr size_t kMaxPageConnections = 32;
inline constexpr std::chrono::seconds kIdleLimit{10};
inline constexpr std::chrono::seconds kDataIdleLimit{60};
inline constexpr std::chrono::minutes kSessionLimit{5};
inline constexpr double kMinFreeShare = 0.05;

// The bounds above, one record, so that a test can choose smaller ones.
struct Limits {
  size_t maxMessages = kMaxMessages;
  uint64_t maxFolderBytes = kMaxFolderBytes;
  size_t maxSessions = kMaxSessions;
  std::chrono::milliseconds idleLimit = kIdleLimit;
  std::chrono::milliseconds dataIdleLimit = kDataIdleLimit;
  double minFreeShare = kMinFreeShare;
};

// One caught message as the page shows it.
struct Message {
  std::string id;        // the file name in the folder
  std::string received;  // RFC 3339, UTC
  std::string envelopeFrom;
  std::vector<std::string> envelopeTo;
  std::string from;     // the From header, else the envelope sender
  std::string to;       // the To header, else the envelope recipients
  std::string subject;  // the Subject header
  std::string body;     // everything after the header block, as text
};

// The value of the first header `name` (case-insensitive) in the header
// block of `raw`, unfolded and trimmed; empty when absent.
std::string headerValue(std::string_view raw, std::string_view name);
// The part of `raw` after the first empty line; empty when there is none.
std::string_view bodyOf(std::string_view raw);
// `text` with & < > " ' written as HTML entities.
std::string htmlEscape(std::string_view text);

// The folder of caught messages: one file per message, named so that names
// sort in arrival order.
class Store {
 public:
  explicit Store(std::string dir, Limits limits = {}) : dir_(std::move(dir)), limits_(limits) {}
  // Writes the message (0640), then drops the oldest while the folder holds
  // more messages or bytes than the limits allow. The new message itself is
  // always kept.
  Status save(std::string_view envelopeFrom, const std::vector<std::string>& envelopeTo, std::string_view data);
  // Whether the folder's file system has room for new messages: at least
  // the limits' share of it free. A file system that cannot be asked
  // counts as having room (the save then reports its own failure).
  bool hasRoom() const;
  // Newest first; files that do not read are skipped.
  std::vector<Message> list() const;
  const std::string& dir() const { return dir_; }

 private:
  void prune(const std::string& keep);

  std::string dir_;
  Limits limits_;
  std::mutex pruning_;  // sessions save at the same time
};

// The SMTP conversation of one connection, without the socket: each
// command line in, the reply out. Between DATA and the final "." the lines
// are message text. Messages go to the store; one over kMaxMessageBytes is
// answered 552 and dropped.
class Session {
 public:
  explicit Session(Store& store) : store_(store) {}
  // The greeting sent first.
  static std::string greeting();
  // The reply to one line (without its line end); empty while message text
  // is read. closed() turns true after QUIT.
  std::string feed(std::string_view line);
  bool closed() const { return closed_; }
  // Between DATA and the final ".": message text is being read.
  bool inData() const { return inData_; }

 private:
  std::string finishData();
  void reset();

  Store& store_;
  bool closed_ = false;
  bool inData_ = false;
  bool tooBig_ = false;
  std::string from_;
  std::vector<std::string> to_;
  bool haveFrom_ = false;
  std::string data_;
};

// The read-only page listing the messages (every value HTML-escaped).
std::string renderPage(const std::vector<Message>& messages);

// The Host header values the page answers: localhost, 127.0.0.1 and [::1],
// with any port (an SSH tunnel sends its own) or none. Any other name may be
// a page of another site that a browser reaches through DNS rebinding.
bool pageHostAllowed(std::string_view host);

// The addresses must be loopback "host:port" texts. Runs until killed.
// Errors: a non-loopback address, a port that cannot be bound.
Status serve(const std::string& smtpAddr, const std::string& uiAddr, const std::string& dir, Limits limits = {});

// The wait before sendmail's second try after a busy greeting (421): a
// second by default.
using RetryWait = std::function<void()>;

// Reads one message on `input` (up to kMaxMessageBytes) and hands it to
// the SMTP listener at `smtpAddr`. Recipients: `recipients`, else the To,
// Cc and Bcc headers. Sender: `sender`, else the From header. A listener
// that greets with 421 (all its sessions busy) is tried once more after
// `wait`.
Status sendmail(const std::string& smtpAddr, std::string_view message, std::vector<std::string> recipients,
                std::string sender, const RetryWait& wait = {});

// The hidden command: args after kCommand. Returns the exit status.
int runCommand(const std::vector<std::string>& args);

}  // namespace qova::mailcatch
