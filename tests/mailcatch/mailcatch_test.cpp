#include "mailcatch/mailcatch.h"

#include <filesystem>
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

}  // namespace
}  // namespace qova::mailcatch
