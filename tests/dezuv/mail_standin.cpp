// A stand-in for the mail catcher, built for the tests because the real one
// cannot be installed here. Server mode takes the catcher's command line
// (--smtp ADDR --listen ADDR --database FILE): it accepts SMTP on the first
// address, appends every message to FILE, and answers HTTP on the second
// with {"messages":N}. Sendmail mode (sendmail -S ADDR [args...]) reads one
// message on standard input and hands it to the SMTP address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Atomic because each SMTP session raises it on its own thread while HTTP sessions read it.
std::atomic<int> gCount{0};
// Set in main before the first thread starts and only read after that, so it needs no lock.
std::string gDb;

bool split(const std::string& addr, std::string& host, int& port) {
  auto c = addr.rfind(':');
  if (c == std::string::npos) return false;
  host = addr.substr(0, c);
  port = std::atoi(addr.c_str() + c + 1);
  return port > 0;
}

int listenOn(const std::string& addr) {
  std::string host;
  int port;
  if (!split(addr, host, port)) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Takes numeric IPv4 addresses; a host name is not looked up.
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) return -1;
  return fd;
}

int dial(const std::string& addr) {
  std::string host;
  int port;
  if (!split(addr, host, port)) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

// Reads byte by byte so that nothing beyond the newline is taken from the socket and no buffer has
// to be carried between calls. A blank line returns true with empty text; false means the input
// ended with nothing read. A last line without a newline still counts.
bool readLine(int fd, std::string& line) {
  line.clear();
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    if (c != '\r') line += c;
  }
  return !line.empty();
}

void say(int fd, const std::string& text) {
  std::string t = text + "\r\n";
  (void)!write(fd, t.data(), t.size());
}

void smtpSession(int fd) {
  say(fd, "220 stand-in ESMTP");
  std::string line;
  while (readLine(fd, line)) {
    std::string verb = line.substr(0, 4);
    for (auto& ch : verb) ch = static_cast<char>(toupper(ch));
    if (verb == "DATA") {
      say(fd, "354 end with .");
      std::string msg;
      while (readLine(fd, line) && line != ".") msg += line + "\n";
      {
        // The inner block closes the file before the count goes up and the reply is sent, so
        // whoever sees either one finds the message already written.
        std::ofstream out(gDb, std::ios::app);
        out << msg << "\n---\n";
      }
      ++gCount;
      say(fd, "250 queued");
    } else if (verb == "QUIT") {
      say(fd, "221 bye");
      break;
    } else {
      say(fd, "250 ok");
    }
  }
  close(fd);
}

void httpSession(int fd) {
  std::string line;
  // Reads the request up to its blank line and ignores what it asks for. Closing a socket with
  // unread input could reset the connection before the client has the answer.
  while (readLine(fd, line) && !line.empty()) {
  }
  // After two messages the body is {"messages":2}, which makes the Content-Length 14.
  std::string body = "{\"messages\":" + std::to_string(gCount.load()) + "}";
  std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  (void)!write(fd, reply.data(), reply.size());
  close(fd);
}

// Does not return. Every connection gets its own thread, and the session closes the socket it was
// handed.
void serve(int lfd, void (*session)(int)) {
  for (;;) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(session, fd).detach();
  }
}

int sendmail(const std::string& addr) {
  std::stringstream in;
  in << std::cin.rdbuf();
  int fd = dial(addr);
  if (fd < 0) {
    std::cerr << "sendmail: cannot reach " << addr << "\n";
    return 1;
  }
  std::string line;
  // The server speaks first, so its greeting is read before the first command goes out.
  readLine(fd, line);
  for (const char* cmd : {"HELO localhost", "MAIL FROM:<qova@localhost>", "RCPT TO:<test@localhost>", "DATA"}) {
    say(fd, cmd);
    readLine(fd, line);
  }
  std::string body;
  while (std::getline(in, line)) say(fd, line == "." ? ".." : line);
  // A lone dot ends the message, which is why a body line consisting of one dot is sent doubled
  // above.
  say(fd, ".");
  readLine(fd, line);
  say(fd, "QUIT");
  close(fd);
  // `line` still holds the reply to the final dot, as nothing is read after QUIT. Just that reply
  // decides the exit code: "250 queued" gives 0.
  return line.rfind("250", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that hangs up early would otherwise end the whole process at the next write.
  signal(SIGPIPE, SIG_IGN);
  std::string smtp = "127.0.0.1:1025", ui = "127.0.0.1:8025";
  bool sendmailMode = argc > 1 && std::strcmp(argv[1], "sendmail") == 0;
  // The bound leaves room for a value after each option. Unknown arguments are passed over, so the
  // extra ones a sendmail caller adds do no harm.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smtp" || a == "-S")
      smtp = argv[++i];
    else if (a == "--listen")
      ui = argv[++i];
    else if (a == "--database")
      gDb = argv[++i];
  }
  if (sendmailMode) return sendmail(smtp);
  if (gDb.empty()) gDb = "/dev/null";
  int s = listenOn(smtp), h = listenOn(ui);
  if (s < 0 || h < 0) {
    std::cerr << "stand-in: cannot listen\n";
    return 1;
  }
  std::thread(serve, s, smtpSession).detach();
  // Keeps the main thread busy for good; returning from main would end the detached SMTP thread
  // too.
  serve(h, httpSession);
}
