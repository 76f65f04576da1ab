// Package mailcatch is the small development mail catcher the program runs
// itself where no packaged catcher exists: an SMTP listener that keeps the
// newest messages in a folder, a read-only HTML page that lists them, and a
// sendmail mode that hands one message from standard input to the SMTP
// listener (PHP's sendmail_path). It listens only on loopback, bounds every
// read, and never relays or sends anything on.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qova::mailcatch {

// The hidden first word of the command line that runs the catcher
// ("qova mail-catcher serve ..." / "qova mail-catcher sendmail ...").
inline constexpr std::string_view kCommand = "mail-catcher";

// Bounds: the folder keeps the newest kMaxMessages; a bigger message is
// refused; a longer line ends the session; at most kMaxConnections
// sessions at once, each ended after kSessionLimit and kIdleLimit silence.
inline constexpr size_t kMaxMessages = 1000;
inline constexpr size_t kMaxMessageBytes = 10 * 1024 * 1024;
inline constexpr size_t kMaxLineBytes = 64 * 1024;
inline constexpr size_t kMaxConnections = 32;
inline constexpr std::chrono::seconds kIdleLimit{60};
inline constexpr std::chrono::minutes kSessionLimit{5};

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
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  // Writes the message (0640), then drops the oldest beyond kMaxMessages.
  Status save(std::string_view envelopeFrom, const std::vector<std::string>& envelopeTo, std::string_view data);
  // Newest first; files that do not read are skipped.
  std::vector<Message> list() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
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

// The addresses must be loopback "host:port" texts. Runs until killed.
// Errors: a non-loopback address, a port that cannot be bound.
Status serve(const std::string& smtpAddr, const std::string& uiAddr, const std::string& dir);

// Reads one message on `input` (up to kMaxMessageBytes) and hands it to
// the SMTP listener at `smtpAddr`. Recipients: `recipients`, else the To,
// Cc and Bcc headers. Sender: `sender`, else the From header.
Status sendmail(const std::string& smtpAddr, std::string_view message, std::vector<std::string> recipients,
                std::string sender);

// The hidden command: args after kCommand. Returns the exit status.
int runCommand(const std::vector<std::string>& args);

}  // namespace qova::mailcatch
