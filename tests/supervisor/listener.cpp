// A tiny TCP listener used as a supervised child by the tests and the
// benchmark: listener HOST PORT [--delay-ms N] [--exit-after-ms N]
// [--exit-code N] [--ignore-term]. It accepts connections and closes them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// The exit status tells the cases apart: 2 for missing arguments, 3 when the port cannot be
// opened, and the --exit-code value (1 by default) for the timed exit.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: listener HOST PORT [options]\n");
    return 2;
  }
  std::string host = argv[1];
  int port = std::atoi(argv[2]);
  int delayMs = 0, exitAfterMs = -1, exitCode = 1;
  // An option that lacks its value matches no branch and is ignored, like an unknown one.
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--delay-ms" && i + 1 < argc)
      delayMs = std::atoi(argv[++i]);
    else if (a == "--exit-after-ms" && i + 1 < argc)
      exitAfterMs = std::atoi(argv[++i]);
    else if (a == "--exit-code" && i + 1 < argc)
      exitCode = std::atoi(argv[++i]);
    else if (a == "--ignore-term")
      ::signal(SIGTERM, SIG_IGN);
  }
  // No socket exists yet, so connections are refused during the delay. The exit timer starts only
  // after it.
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  if (exitAfterMs >= 0) {
    // The main thread sits in accept() for good, so a second thread has to end the process; _Exit
    // does so without clean-up.
    std::thread([=] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exitAfterMs));
      std::_Exit(exitCode);
    }).detach();
  }

  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  // With IPV6_V6ONLY set, the socket takes no IPv4 connections, which the IPv6 health test relies
  // on.
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 128) != 0) {
    std::fprintf(stderr, "listen %s:%d: %s\n", host.c_str(), port, std::strerror(errno));
    return 3;
  }
  std::printf("listening on %s:%d\n", host.c_str(), port);
  // Output to a file or pipe is buffered and the loop below never ends, so without the flush this
  // line might never appear.
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    // Accepting is all a health check needs; a failed accept is skipped and the loop goes on.
    if (c >= 0) ::close(c);
  }
}
