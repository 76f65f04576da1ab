// The catcher's listeners, its sendmail mode and its hidden command line.
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "mailcatch/mailcatch.h"
#include "platform/address.h"
#include "platform/tcp.h"

namespace qova::mailcatch {

namespace {

// Runs both ends of a small SMTP exchange. The serving half binds two loopback listeners, gives
// each accepted connection its own thread, and passes SMTP lines through Session into a shared
// Store, from which the HTTP side renders its page. The sending half dials an SMTP listener and
// steps through one message, checking the reply code before each next command. LineReader does the
// bounded line reading for both halves. The command line at the end picks the half and turns its
// Status into an exit code.
constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr std::chrono::seconds kDialLimit{10};
constexpr std::chrono::seconds kBusyRetryWait{1};

// Lines of one connection, each bounded; the clock bounds the session.
class LineReader {
 public:
  // Keeps a reference, so the connection must outlive the reader. The session clock starts here,
  // not at the first read.
  explicit LineReader(platform::TcpConn& conn) : conn_(conn), start_(std::chrono::steady_clock::now()) {}
  // The next line without its line end; nothing at the end of the stream.
  Result<std::optional<std::string>> next() {
    for (;;) {
      // The search resumes at scanned_, so a long line that arrives over many reads is not
      // searched again from its start.
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        // Bytes after the line end stay in buf_, so a client that sends several commands at once
        // has them answered one by one without another read.
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      // Tested only when no line end is buffered: a line that crosses the limit but ends within
      // the same chunk is still returned. As a read adds at most 8192 bytes, buf_ never grows past
      // 65536 + 8192 = 73728.
      if (buf_.size() > kMaxLineBytes) return fail(ErrorKind::Invalid, "line longer than {} bytes", kMaxLineBytes);
      // The clock is checked only before a read, so lines already buffered are still handed out
      // after the limit, and one last blocking read can run past it.
      if (std::chrono::steady_clock::now() - start_ > kSessionLimit) {
        return fail(ErrorKind::Timeout, "session time limit reached");
      }
      char chunk[8192];
      auto n = conn_.read(chunk, sizeof chunk);
      if (!n) {
        // Tells a silent peer from the session limit above, which is also a Timeout but leaves
        // silent_ false; smtpConversation treats the two differently.
        silent_ = n.error().kind() == ErrorKind::Timeout;
        return std::unexpected(n.error());
      }
      // An unfinished line left in buf_ at the end of the stream is dropped, not returned.
      if (*n == 0) return std::optional<std::string>{};
      buf_.append(chunk, *n);
    }
  }

  // Whether the last read failed because the peer stayed silent.
  bool silent() const { return silent_; }

 private:
  platform::TcpConn& conn_;
  std::chrono::steady_clock::time_point start_;
  bool silent_ = false;
  std::string buf_;
  size_t scanned_ = 0;
};

// The greeting goes out before the first read, as SMTP requires. After that each line goes through
// Session::feed, whose empty reply means that nothing is to be written. The session ends on QUIT,
// a failed write, the end of the stream or a read error.
void smtpConversation(platform::TcpConn& conn, Store& store, const Limits& limits) {
  Session session(store);
  if (!conn.writeAll(Session::greeting() + "\r\n")) return;
  LineReader lines(conn);
  while (!session.closed()) {
    // Silence ends a session soon, so that idle connections cannot hold
    // every session; message text may pause longer.
    conn.setTimeout(session.inData() ? limits.dataIdleLimit : limits.idleLimit);
    auto line = lines.next();
    if (!line) {
      if (lines.silent()) {
        // Nothing unread to lose: a client that kept the connection
        // between messages connects again.
        (void)conn.writeAll("421 idle for too long, closing the connection\r\n");
        return;
      }
      (void)conn.writeAll(fmt::format("421 {}\r\n", line.error().message()));
      // Closing with unread input would reset the connection and could
      // lose the reply: end our side, then read what the client still sends.
      conn.shutdownWrite();
      char sink[8192];
      // Bounded by bytes as well as by the connection's timeout, so a client that keeps sending
      // cannot hold the thread for ever.
      for (size_t drained = 0; drained < kMaxMessageBytes;) {
        auto n = conn.read(sink, sizeof sink);
        if (!n || *n == 0) break;
        drained += *n;
      }
      return;
    }
    if (!*line) return;
    std::string reply = session.feed(**line);
    if (!reply.empty() && !conn.writeAll(reply + "\r\n")) return;
  }
}

// Answers one request and then lets the connection close. The whole head is read before anything
// is judged; a head that is cut short or too big gets no reply at all.
void pageRequest(platform::TcpConn& conn, const Store& store) {
  LineReader lines(conn);
  auto first = lines.next();
  if (!first || !*first) return;
  size_t headBytes = (*first)->size();
  // A list rather than one string, so that a repeated Host header is noticed: anything but exactly
  // one is refused below.
  std::vector<std::string> hosts;
  for (;;) {
    auto line = lines.next();
    if (!line || !*line) return;
    if ((*line)->empty()) break;
    // Counts line contents without their line ends; the request line was counted at the start.
    headBytes += (*line)->size();
    if (headBytes > kMaxRequestHead) return;
    const std::string& l = **line;
    size_t colon = l.find(':');
    if (colon != std::string::npos && equalFold(trimSpace(std::string_view(l).substr(0, colon)), "Host")) {
      hosts.emplace_back(trimSpace(std::string_view(l).substr(colon + 1)));
    }
  }
  auto words = fields(**first);
  std::string status = "200 OK";
  std::string body;
  bool head = !words.empty() && words[0] == "HEAD";
  // Checked before the method and path, so a request under a foreign host name learns nothing
  // about either and never reaches the store.
  if (hosts.size() != 1 || !pageHostAllowed(hosts.front())) {
    status = "421 Misdirected Request";
    body = "this page answers only localhost, 127.0.0.1 and [::1]\n";
  } else if (words.size() < 2 || (words[0] != "GET" && !head)) {
    status = "405 Method Not Allowed";
    body = "read-only\n";
  } else if (words[1] != "/" && !words[1].starts_with("/?")) {
    status = "404 Not Found";
    body = "not found\n";
  } else {
    body = renderPage(store.list());
  }
  std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'\r\n"
      "X-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n\r\n",
      status, status.starts_with("200") ? "text/html; charset=utf-8" : "text/plain; charset=utf-8", body.size());
  // A HEAD reply keeps the Content-Length that GET would have had, so the body is built either way
  // and left out only here.
  if (!head) reply += body;
  (void)conn.writeAll(reply);
}

// Accepts for ever; each connection gets a thread of its own, up to
// `bound` at once, beyond which it is turned away at once. A slot is free
// again before its connection closes, so a client that saw the close can
// count on it.
template <class Handler>
void acceptLoop(platform::TcpListener& listener, size_t bound, std::chrono::milliseconds idle,
                std::string_view busyReply, Handler handler) {
  std::atomic<size_t> active{0};
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      // Without the pause, an accept that keeps failing would spin this loop at full speed.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    conn->setTimeout(idle);
    // fetch_add gives the count before this connection: with a bound of 32, the 32nd sees 31 and
    // is let in, the 33rd sees 32 and is turned away. The increment must then be undone, or the
    // slot would be lost.
    if (active.fetch_add(1) >= bound) {
      --active;
      (void)conn->writeAll(busyReply);
      continue;
    }
    // The detached thread holds active by reference, which works because this loop never returns.
    // The handler is copied into each thread, while the connection is moved in and closes when the
    // lambda is destroyed, after the decrement.
    std::thread([c = std::move(*conn), &active, handler]() mutable {
      handler(c);
      --active;
    }).detach();
  }
}

Status requireLoopback(const std::string& addr) {
  auto parts = platform::splitHostPort(addr);
  if (!parts) return std::unexpected(parts.error());
  // A host for which the check gives an error counts as not loopback and is refused.
  if (platform::ipIsLoopback(parts->host).value_or(false)) return {};
  return fail(ErrorKind::Invalid, "address {}: the mail catcher listens only on a loopback address", addr);
}

// The reply to a command: every line of a multi-line reply is read; the
// code of the last one counts.
Result<int> readReply(LineReader& lines) {
  for (;;) {
    auto line = lines.next();
    if (!line) return std::unexpected(line.error());
    if (!*line) return fail(ErrorKind::Unavailable, "connection closed");
    const std::string& l = **line;
    if (l.size() < 3) return fail(ErrorKind::Invalid, "bad reply {}", quote(l));
    // A dash after the code marks a line with more to follow: "250-SIZE" is skipped and "250 OK"
    // ends the reply.
    if (l.size() > 3 && l[3] == '-') continue;
    // A reply that does not start with digits gives 0, which matches no code the callers wait for.
    return std::atoi(l.substr(0, 3).c_str());
  }
}

// The addresses of a header value such as "A <a@x>, b@y".
std::vector<std::string> addressesOf(const std::string& value) {
  std::vector<std::string> out;
  for (const auto& part : split(value, ",")) {
    std::string_view p = trimSpace(part);
    size_t lt = p.find('<');
    size_t gt = p.rfind('>');
    // Only the text between the first "<" and the last ">" is kept; without such a pair the whole
    // trimmed part is the address.
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) p = p.substr(lt + 1, gt - lt - 1);
    if (!isBlank(p)) out.emplace_back(trimSpace(p));
  }
  return out;
}

// Addresses are placed inside "<...>" on a command line, so a bracket would end the address early
// and a line break would start another SMTP command.
bool plainAddress(const std::string& a) { return a.find_first_of("<>\r\n") == std::string::npos; }

}  // namespace

bool pageHostAllowed(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay part of the name, so the colons within an IPv6 address are not taken for
    // the port separator.
    name = host.substr(0, close + 1);
  } else {
    name = host.substr(0, host.find(':'));
  }
  std::string_view port = host.substr(name.size());
  if (!port.empty()) {
    port.remove_prefix(1);  // the colon
    // For "localhost:8080" the name is "localhost" and the port "8080". "localhost:" fails for its
    // empty port, and "[::1]80" because no colon follows the bracket.
    if (host[name.size()] != ':' || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  return equalFold(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

Status serve(const std::string& smtpAddr, const std::string& uiAddr, const std::string& dir, Limits limits) {
  // Both addresses are checked before either is bound, and both are bound before the page thread
  // starts, so every error return happens while no thread is running.
  if (auto st = requireLoopback(smtpAddr); !st) return st;
  if (auto st = requireLoopback(uiAddr); !st) return st;
  auto smtp = platform::TcpListener::listen(smtpAddr);
  if (!smtp) return std::unexpected(smtp.error());
  auto ui = platform::TcpListener::listen(uiAddr);
  if (!ui) return std::unexpected(ui.error());
  Store store(dir, limits);
  Logger log;
  log.info("mail catcher listening", {{"smtp", smtpAddr}, {"ui", uiAddr}, {"dir", dir}});
  // The page gets its own thread while SMTP is accepted on the calling one. Both use the same
  // store and limits by reference; these locals stay alive because acceptLoop never returns.
  std::thread page([&] {
    acceptLoop(*ui, kMaxPageConnections, limits.idleLimit,
               "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
               [&store](platform::TcpConn& c) { pageRequest(c, store); });
  });
  acceptLoop(*smtp, limits.maxSessions, limits.idleLimit, "421 too many connections\r\n",
             [&store, &limits](platform::TcpConn& c) { smtpConversation(c, store, limits); });
  page.join();
  return {};
}

Status sendmail(const std::string& smtpAddr, std::string_view message, std::vector<std::string> recipients,
                std::string sender, const RetryWait& wait) {
  if (message.size() > kMaxMessageBytes) {
    return fail(ErrorKind::Invalid, "message larger than {} bytes", kMaxMessageBytes);
  }
  // The header block is what remains once the body is cut off the end. With no empty line the body
  // is empty and the whole message is searched for headers.
  std::string_view head = message.substr(0, message.size() - bodyOf(message).size());
  if (recipients.empty()) {
    for (const char* h : {"To", "Cc", "Bcc"}) {
      for (auto& a : addressesOf(headerValue(head, h))) recipients.push_back(std::move(a));
    }
  }
  if (recipients.empty()) return fail(ErrorKind::Invalid, "no recipients: give them as arguments or in To/Cc/Bcc");
  if (sender.empty()) {
    auto from = addressesOf(headerValue(head, "From"));
    sender = from.empty() ? "nobody@localhost" : from.front();
  }
  for (const auto& a : recipients) {
    if (!plainAddress(a)) return fail(ErrorKind::Invalid, "bad recipient {}", quote(a));
  }
  if (!plainAddress(sender)) return fail(ErrorKind::Invalid, "bad sender {}", quote(sender));

  // The catcher turns a session away with 421 while all are busy: one more
  // try after a pause.
  std::optional<platform::TcpConn> conn;
  // Declared after conn and reset before it, because the reader refers to the connection held
  // there.
  std::optional<LineReader> lines;
  for (int attempt = 0;; ++attempt) {
    auto dialled = platform::dialTcpConn(smtpAddr, kDialLimit);
    if (!dialled) return std::unexpected(dialled.error());
    conn.emplace(std::move(*dialled));
    lines.emplace(*conn);
    auto code = readReply(*lines);
    if (!code) return wrap(code.error(), "smtp {}", smtpAddr);
    if (*code == 220) break;
    // Only a 421 on the first attempt leads to another dial; any other greeting, or a second 421,
    // ends here. A failed dial is not retried.
    if (*code != 421 || attempt > 0) {
      return fail(ErrorKind::Unavailable, "smtp {}: greeting answered {}", smtpAddr, *code);
    }
    lines.reset();
    conn.reset();
    if (wait) {
      wait();
    } else {
      std::this_thread::sleep_for(kBusyRetryWait);
    }
  }
  // Sends one command and requires exactly the code `want`. An error names only the command's
  // first word, so "RCPT TO:<b@y>" is reported as "RCPT".
  auto step = [&](const std::string& command, int want) -> Status {
    if (auto st = conn->writeAll(command + "\r\n"); !st) return st;
    auto code = readReply(*lines);
    if (!code) return wrap(code.error(), "smtp {}", smtpAddr);
    if (*code != want) {
      return fail(ErrorKind::Unavailable, "smtp {}: {} answered {}", smtpAddr, command.substr(0, command.find(' ')),
                  *code);
    }
    return {};
  };
  if (auto st = step("EHLO localhost", 250); !st) return st;
  if (auto st = step(fmt::format("MAIL FROM:<{}>", sender), 250); !st) return st;
  // One refused recipient fails the whole send, before any message text has gone out.
  for (const auto& to : recipients) {
    if (auto st = step(fmt::format("RCPT TO:<{}>", to), 250); !st) return st;
  }
  if (auto st = step("DATA", 354); !st) return st;
  std::string data;
  data.reserve(message.size() + message.size() / 40 + 8);
  for (const auto& line : split(message, "\n")) {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // A line that starts with a dot gets a second one, as SMTP requires; otherwise a line holding
    // only "." would end the message early.
    if (l.starts_with(".")) data += '.';
    data.append(l);
    data += "\r\n";
  }
  // "a\n" splits into "a" and "", giving "a\r\n\r\n"; cutting two bytes leaves "a\r\n". A message
  // without a final line feed gets its line end from the loop, so the closing "." below starts a
  // line of its own.
  if (message.ends_with("\n")) data.resize(data.size() - 2);  // the split's empty last piece
  if (auto st = conn->writeAll(data); !st) return st;
  if (auto st = step(".", 250); !st) return st;
  (void)conn->writeAll("QUIT\r\n");
  return {};
}

// Returns 0 on success, 1 when serving or sending fails and 2 for a wrong command line.
int runCommand(const std::vector<std::string>& args) {
  auto usage = [] {
    std::cerr << "usage: " << kCommand << " serve --smtp ADDR --listen ADDR --dir DIR\n"
              << "       " << kCommand << " sendmail -S ADDR [-f SENDER] [-t] [-i] [RECIPIENT...] < message\n";
    return 2;
  };
  if (args.empty()) return usage();
  const std::string& mode = args[0];
  std::string smtp;
  std::string listen;
  std::string dir;
  std::string sender;
  std::vector<std::string> recipients;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but comes last falls through to the ignored ones; a missing
    // required value is then caught by the empty checks below.
    bool hasValue = i + 1 < args.size();
    if ((a == "--smtp" || a == "-S") && hasValue) {
      smtp = args[++i];
    } else if (a == "--listen" && hasValue) {
      listen = args[++i];
    } else if (a == "--dir" && hasValue) {
      dir = args[++i];
    } else if (a == "-f" && hasValue) {
      sender = args[++i];
    } else if (a.starts_with("-f") && a.size() > 2) {
      // The joined form: "-fa@x" gives the sender "a@x".
      sender = a.substr(2);
    } else if (a.starts_with("-")) {
      // sendmail's other options (-t, -i, -oi, ...) change nothing here.
    } else if (mode == "sendmail") {
      recipients.push_back(a);
    } else {
      return usage();
    }
  }
  Status st;
  if (mode == "serve") {
    if (smtp.empty() || listen.empty() || dir.empty()) return usage();
    st = serve(smtp, listen, dir);
  } else if (mode == "sendmail") {
    if (smtp.empty()) return usage();
    std::string message;
    char buf[65536];
    // The last read usually comes up short and fails, yet gcount still tells how much arrived:
    // 70000 bytes come as 65536 and then 4464.
    while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) {
      message.append(buf, static_cast<size_t>(std::cin.gcount()));
      // Stops just past the limit, so memory stays bounded and sendmail still sees a size it
      // refuses, rather than a message cut to fit.
      if (message.size() > kMaxMessageBytes) break;
    }
    st = sendmail(smtp, message, std::move(recipients), std::move(sender));
  } else {
    return usage();
  }
  if (!st) {
    std::cerr << kCommand << ": " << st.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qova::mailcatch
