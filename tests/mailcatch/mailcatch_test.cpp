#include "mailcatch/mailcatch.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tcp.h"
#include "testsupport.h"

namespace qova::mailcatch {
namespace {

namespace fs = std::filesystem;

size_t messageFiles(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".eml" ? 1 : 0;
  return n;
}

uint64_t folderBytes(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".eml" ? e.file_size() : 0;
  return n;
}

// A catcher on kernel-chosen ports for the rest of the test program (serve
// runs until the process ends), ready when its SMTP port greets.
struct Catcher {
  testing::TempDir dir;
  std::string smtpAddr;
  int uiPort = 0;
  std::string folder() const { return dir.path().string(); }
};

std::unique_ptr<Catcher> startCatcher(Limits limits = {}) {
  auto c = std::make_unique<Catcher>();
  c->smtpAddr = fmt::format("127.0.0.1:{}", testing::freePort());
  c->uiPort = testing::freePort();
  std::string ui = fmt::format("127.0.0.1:{}", c->uiPort);
  std::thread([smtp = c->smtpAddr, ui, folder = c->folder(), limits] {
    (void)serve(smtp, ui, folder, limits);
  }).detach();
  // The probe ends its session with QUIT and reads to the end, by which
  // time its slot is free again.
  for (int i = 0; i < 400; ++i) {
    auto probe = platform::dialTcpConn(c->smtpAddr, std::chrono::seconds(5));
    if (probe) {
      probe->setTimeout(std::chrono::seconds(30));
      (void)probe->writeAll("QUIT\r\n");
      char buf[512];
      for (;;) {
        auto n = probe->read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return c;
}

// One SMTP client connection, line by line. Every read waits at most 30 s,
// far beyond any limit the tests set, so a catcher that never answers fails
// the test instead of hanging it.
class Client {
 public:
  explicit Client(const std::string& addr) {
    auto c = platform::dialTcpConn(addr, std::chrono::seconds(5));
    if (!c) return;
    conn_ = std::move(*c);
    conn_.setTimeout(std::chrono::seconds(30));
    ok_ = true;
  }
  bool ok() const { return ok_; }
  void send(std::string_view text) { (void)conn_.writeAll(text); }
  // The next line without its line end; "EOF" when the peer closed, "ERROR"
  // on a failed or timed-out read.
  std::string line() {
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return l;
      }
      char chunk[4096];
      auto n = conn_.read(chunk, sizeof chunk);
      if (!n) return "ERROR";
      if (*n == 0) return buf_.empty() ? "EOF" : std::exchange(buf_, "");
      buf_.append(chunk, *n);
    }
  }
  // The last line of a (multi-line) reply.
  std::string reply() {
    for (;;) {
      std::string l = line();
      if (l.size() < 4 || l[3] != '-') return l;
    }
  }

 private:
  platform::TcpConn conn_;
  bool ok_ = false;
  std::string buf_;
};

// Feeds lines and returns the reply of the last one.
std::string say(Session& s, std::initializer_list<std::string_view> lines) {
  std::string reply;
  for (auto l : lines) reply = s.feed(l);
  return reply;
}

TEST(MailCatchSession, StoresAMessageWithEnvelopeAndUndoesDotStuffing) {
  testing::TempDir dir;
  Store store(dir.path().string());
  Session s(store);
  EXPECT_TRUE(Session::greeting().starts_with("220 "));
  EXPECT_TRUE(say(s, {"EHLO client"}).starts_with("250-"));
  EXPECT_EQ(say(s, {"MAIL FROM:<app@site.test> SIZE=20"}), "250 OK");
  EXPECT_EQ(say(s, {"RCPT TO:<user@example.test>"}), "250 OK");
  EXPECT_TRUE(say(s, {"DATA"}).starts_with("354 "));
  EXPECT_EQ(say(s, {"Subject: Hello", "From: App <app@site.test>", "", "line one", "..dot line"}), "");
  EXPECT_TRUE(say(s, {"."}).starts_with("250 "));
  EXPECT_EQ(say(s, {"QUIT"}), "221 Bye");
  EXPECT_TRUE(s.closed());

  auto list = store.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].subject, "Hello");
  EXPECT_EQ(list[0].from, "App <app@site.test>");
  EXPECT_EQ(list[0].to, "user@example.test");  // no To header: the envelope
  EXPECT_EQ(list[0].envelopeFrom, "app@site.test");
  EXPECT_EQ(list[0].body, "line one\r\n.dot line\r\n");
  EXPECT_FALSE(list[0].received.empty());
}

TEST(MailCatchSession, RefusesOutOfOrderCommandsAndOversizedMessages) {
  testing::TempDir dir;
  Store store(dir.path().string());
  Session s(store);
  struct Case {
    std::string_view line, replyStart;
  };
  for (const Case& c : {Case{"RCPT TO:<a@b>", "503"}, Case{"DATA", "503"}, Case{"MAIL TO:<a@b>", "501"},
                        Case{"TURN", "502"}, Case{"MAIL FROM:<a@b>", "250"}, Case{"DATA", "503"}}) {
    EXPECT_TRUE(s.feed(c.line).starts_with(c.replyStart)) << c.line;
  }
  EXPECT_EQ(say(s, {"RCPT TO:<c@d>", "DATA"}).substr(0, 3), "354");
  std::string chunk(1024 * 1024, 'x');
  for (int i = 0; i < 11; ++i) EXPECT_EQ(s.feed(chunk), "");
  EXPECT_TRUE(s.feed(".").starts_with("552 "));
  EXPECT_TRUE(store.list().empty());
  // The session goes on after a refused message.
  EXPECT_EQ(say(s, {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA", "Subject: small", "", "ok"}), "");
  EXPECT_TRUE(s.feed(".").starts_with("250 "));
  EXPECT_EQ(store.list().size(), 1u);
}

TEST(MailCatchStore, KeepsTheNewestThousandMessages) {
  testing::TempDir dir;
  Store store(dir.path().string());
  for (size_t i = 0; i < kMaxMessages + 3; ++i) {
    ASSERT_TRUE(store.save("a@b", {"c@d"}, fmt::format("Subject: m{}\r\n\r\nbody\r\n", i)));
  }
  EXPECT_EQ(messageFiles(dir.path()), kMaxMessages);
  auto list = store.list();
  ASSERT_EQ(list.size(), kMaxMessages);
  EXPECT_EQ(list.front().subject, fmt::format("m{}", kMaxMessages + 2));
  EXPECT_EQ(list.back().subject, "m3");
}

TEST(MailCatchPage, EscapesEveryShownValue) {
  Message m;
  m.subject = "<script>alert(1)</script>";
  m.from = "\"Eve\" <eve@x.test>";
  m.to = "a&b@x.test";
  m.received = "2026-12-17T10:00:00Z";
  m.body = "<img src=x onerror='y'>";
  std::string page = renderPage({m});
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("&quot;Eve&quot; &lt;eve@x.test&gt;"), std::string::npos);
  EXPECT_NE(page.find("a&amp;b@x.test"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=&#39;y&#39;&gt;"), std::string::npos);
  EXPECT_NE(page.find("2026-12-17T10:00:00Z"), std::string::npos);
}

TEST(MailCatchHeaders, ReadsFoldedHeadersAndTheBody) {
  std::string raw = "Subject: one\r\n two\r\nTo: x@y\r\n\r\nFrom: not a header\r\n";
  EXPECT_EQ(headerValue(raw, "subject"), "one two");
  EXPECT_EQ(headerValue(raw, "To"), "x@y");
  EXPECT_EQ(headerValue(raw, "From"), "");
  EXPECT_EQ(bodyOf(raw), "From: not a header\r\n");
  EXPECT_EQ(bodyOf("A: b\n\nplain\n"), "plain\n");
  EXPECT_EQ(bodyOf("no header end"), "");
}

TEST(MailCatchServe, RefusesAnAddressOffLoopback) {
  auto st = serve("0.0.0.0:0", "127.0.0.1:0", "/nonexistent");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("loopback"), std::string::npos) << st.error().message();
}

// The catcher on kernel-chosen ports, fed by sendmail mode, read back
// through its page.
TEST(MailCatchServe, SendmailHandsAMessageToTheListenerAndThePageShowsIt) {
  testing::TempDir dir;
  int smtp = testing::freePort();
  int ui = testing::freePort();
  std::string smtpAddr = fmt::format("127.0.0.1:{}", smtp);
  std::string uiAddr = fmt::format("127.0.0.1:{}", ui);
  std::string folder = dir.path().string();
  // serve runs until the process ends.
  std::thread([=] { (void)serve(smtpAddr, uiAddr, folder); }).detach();
  Status sent = fail("not tried");
  for (int i = 0; i < 100 && !sent; ++i) {
    sent = sendmail(smtpAddr, "To: Someone <someone@x.test>\nSubject: <b>hi</b>\n\n.leading dot\nbye\n", {}, "");
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(sent) << sent.error().message();
  auto list = Store(folder).list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].envelopeTo, std::vector<std::string>{"someone@x.test"});
  EXPECT_EQ(list[0].envelopeFrom, "nobody@localhost");
  EXPECT_EQ(list[0].body, ".leading dot\r\nbye\r\n");

  auto page = testing::fetch(ui, "localhost", "/");
  EXPECT_EQ(page.status, "200");
  EXPECT_NE(page.body.find("&lt;b&gt;hi&lt;/b&gt;"), std::string::npos) << page.body;
  EXPECT_EQ(testing::fetch(ui, "localhost", "/api/v1/messages").status, "404");

  // A line beyond the bound ends the session with a refusal.
  auto conn = platform::dialTcpConn(smtpAddr, std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->writeAll(std::string(kMaxLineBytes + 10, 'a')));
  std::string got;
  char buf[512];
  for (;;) {
    auto n = conn->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_NE(got.find("421 line longer than"), std::string::npos) << got;
}

TEST(MailCatchStore, DropsTheOldestBeyondTheFolderByteCap) {
  testing::TempDir dir;
  const uint64_t cap = 16 * 1024;
  Store store(dir.path().string(), Limits{.maxFolderBytes = cap});
  const std::string body(1500, 'b');
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store.save("a@b", {"c@d"}, fmt::format("Subject: m{}\r\n\r\n{}\r\n", i, body)));
    EXPECT_LE(folderBytes(dir.path()), cap) << i;
  }
  auto list = store.list();
  ASSERT_FALSE(list.empty());
  EXPECT_GE(folderBytes(dir.path()) + 1600, cap);  // only as many dropped as needed
  EXPECT_EQ(list.front().subject, "m39");
  // The newest ones stay, without a gap.
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].subject, fmt::format("m{}", 39 - i));
}

// While the folder's disk is below the free share, a new message is
// refused with 452, at MAIL already; a session can go on once room is back.
TEST(MailCatchSession, RefusesNewMessagesWhileTheDiskIsNearlyFull) {
  testing::TempDir dir;
  struct Case {
    double minFreeShare;
    std::string_view mailReply;
  };
  // No real file system has all of its size free; none has less than none.
  for (const Case& c : {Case{1.0, "452 "}, Case{0.0, "250 "}}) {
    Store store(dir.path().string(), Limits{.minFreeShare = c.minFreeShare});
    Session s(store);
    EXPECT_TRUE(s.feed("MAIL FROM:<a@b>").starts_with(c.mailReply)) << c.minFreeShare;
    if (c.mailReply == "452 ") {
      EXPECT_TRUE(s.feed("RCPT TO:<c@d>").starts_with("503 "));
      EXPECT_FALSE(store.hasRoom());
    } else {
      EXPECT_TRUE(store.hasRoom());
    }
  }
  EXPECT_EQ(messageFiles(dir.path()), 0u);

  // Through the listener, sendmail reports the refusal.
  auto catcher = startCatcher(Limits{.minFreeShare = 1.0});
  auto st = sendmail(catcher->smtpAddr, "To: a@x.test\nSubject: s\n\nbody\n", {}, "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("MAIL answered 452"), std::string::npos) << st.error().message();
  EXPECT_EQ(messageFiles(catcher->dir.path()), 0u);
}

// 256 sessions at once are greeted; the next is turned away; a slot that
// ends is free again for the next client.
TEST(MailCatchServe, TakesTwoHundredFiftySixSessionsAndTurnsAwayTheNext) {
  auto catcher = startCatcher();
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < 256; ++i) {
    clients.push_back(std::make_unique<Client>(catcher->smtpAddr));
    ASSERT_TRUE(clients.back()->ok()) << i;
    ASSERT_TRUE(clients.back()->line().starts_with("220 ")) << i;
  }
  Client extra(catcher->smtpAddr);
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra.line(), "421 too many connections");
  clients.front()->send("QUIT\r\n");
  EXPECT_EQ(clients.front()->line(), "221 Bye");
  EXPECT_EQ(clients.front()->line(), "EOF");
  Client next(catcher->smtpAddr);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next.line().starts_with("220 "));
}

// A silent session is closed after 10 s outside message text; inside it,
// the same silence is allowed (60 s there). Both connections run side by
// side: the one in DATA is silent for as long as the other takes to close.
TEST(MailCatchServe, ClosesASilentSessionSoonerOutsideMessageText) {
  auto catcher = startCatcher();
  Client idle(catcher->smtpAddr);
  Client writing(catcher->smtpAddr);
  ASSERT_TRUE(idle.ok() && writing.ok());
  EXPECT_TRUE(idle.line().starts_with("220 "));
  writing.send("EHLO t\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nSubject: slow\r\n\r\nfirst line\r\n");
  for (std::string_view want : {"220 ", "250 ", "250 ", "250 ", "354 "}) {
    EXPECT_TRUE(writing.reply().starts_with(want)) << want;
  }
  EXPECT_EQ(idle.line(), "421 idle for too long, closing the connection");
  EXPECT_EQ(idle.line(), "EOF");
  writing.send("second line\r\n.\r\n");
  EXPECT_TRUE(writing.line().starts_with("250 "));
  auto list = Store(catcher->folder()).list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].body, "first line\r\nsecond line\r\n");

  // Inside message text a longer silence ends the session too (limits made
  // small here).
  auto quick = startCatcher(
      Limits{.idleLimit = std::chrono::milliseconds(200), .dataIdleLimit = std::chrono::milliseconds(400)});
  Client stalled(quick->smtpAddr);
  ASSERT_TRUE(stalled.ok());
  stalled.send("HELO t\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nSubject: never ends\r\n");
  for (std::string_view want : {"220 ", "250 ", "250 ", "250 ", "354 "}) {
    EXPECT_TRUE(stalled.reply().starts_with(want)) << want;
  }
  EXPECT_EQ(stalled.line(), "421 idle for too long, closing the connection");
  EXPECT_EQ(messageFiles(quick->dir.path()), 0u);
}

// sendmail meets a busy catcher (421 greeting): it waits and tries once
// more, and only once.
TEST(MailCatchServe, SendmailTriesOnceMoreAfterABusyGreeting) {
  auto catcher = startCatcher(Limits{.maxSessions = 1});
  const std::string message = "To: someone@x.test\nSubject: retried\n\nbody\n";
  {
    auto holder = std::make_unique<Client>(catcher->smtpAddr);
    ASSERT_TRUE(holder->line().starts_with("220 "));
    int waits = 0;
    // The pause ends the session that held the only slot.
    auto st = sendmail(catcher->smtpAddr, message, {}, "", [&] {
      ++waits;
      holder->send("QUIT\r\n");
      EXPECT_EQ(holder->line(), "221 Bye");
      EXPECT_EQ(holder->line(), "EOF");
    });
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(waits, 1);
    auto list = Store(catcher->folder()).list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].subject, "retried");
  }
  // A catcher of its own: sendmail's earlier session may still hold its slot
  // for a moment after the 221 to its QUIT.
  auto busy = startCatcher(Limits{.maxSessions = 1});
  Client holder(busy->smtpAddr);
  ASSERT_TRUE(holder.line().starts_with("220 "));
  int waits = 0;
  auto st = sendmail(busy->smtpAddr, message, {}, "", [&] { ++waits; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("greeting answered 421"), std::string::npos) << st.error().message();
  EXPECT_EQ(waits, 1);
}

// The page answers only the names a browser on this machine (or an SSH
// tunnel, with its own port) sends; a rebound name gets 421. No page of
// another site may frame it.
TEST(MailCatchServe, PageAnswersOnlyLoopbackNamesAndCannotBeFramed) {
  auto catcher = startCatcher();
  const int ui = catcher->uiPort;
  for (const std::string& host :
       std::vector<std::string>{"localhost", "127.0.0.1", "[::1]", "LocalHost", "localhost:8025", "127.0.0.1:1",
                                "[::1]:" + std::to_string(ui)}) {
    EXPECT_EQ(testing::fetch(ui, host, "/").status, "200") << host;
  }
  for (const std::string host : {"evil.test", "evil.test:8025", "localhost.evil.test", "x.localhost", "127.0.0.2",
                                 "[::2]", "localhost:", "localhost:80:80", "[::1]x", "localhost.", "0"}) {
    EXPECT_EQ(testing::fetch(ui, host, "/").status, "421") << host;
  }
  // No Host at all, or two of them.
  for (const std::string head :
       {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.test\r\n\r\n"}) {
    auto conn = platform::dialTcpConn(fmt::format("127.0.0.1:{}", ui), std::chrono::seconds(5));
    ASSERT_TRUE(conn);
    conn->setTimeout(std::chrono::seconds(30));
    ASSERT_TRUE(conn->writeAll(head));
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = conn->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 421 ")) << got;
  }
  const std::string headers =
      testing::shell(fmt::format("curl -s -o /dev/null -D - -H 'Host: localhost' 'http://127.0.0.1:{}/'", ui));
  EXPECT_NE(headers.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                         "frame-ancestors 'none'\r\n"),
            std::string::npos)
      << headers;
  EXPECT_NE(headers.find("X-Frame-Options: DENY\r\n"), std::string::npos) << headers;
}

}  // namespace
}  // namespace qova::mailcatch
