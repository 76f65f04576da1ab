/*
 * Checks TCP dialing, address splitting, globbing, machine facts and path joining against the real
 * kernel and file system. The dial tests open a Listener on a loopback port, build the address
 * text from the port the kernel chose, and compare both the kind and the exact message of an
 * error. The glob test builds a small tree in a TempDir and compares full paths in order. The
 * hosts-file test changes an environment variable of the whole test process and unsets it before
 * it ends.
 */
#include "platform/platform.h"

#include "platform/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "testsupport.h"

using namespace std::chrono_literals;

namespace qova::platform {
namespace {

using qova::testing::TempDir;
using qova::testing::writeText;

// A listening loopback socket on a kernel-chosen port.
struct Listener {
  int fd = -1;
  int port = 0;
  // The zeroed address leaves the port at 0, which makes bind() pick a free one; getsockname()
  // then reads it back. After a failure fd is -1 and port stays 0, so a test must check fd before
  // it uses the port.
  Listener(int family, int backlog) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // The tests short-circuit, so bind() never sees a failed descriptor. The socket is closed here
    // because the destructor skips an fd of -1.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(DialTCP, ConnectsToAListeningSocket) {
  Listener v4(AF_INET, 16);
  ASSERT_GE(v4.fd, 0);
  EXPECT_TRUE(dialTcp("127.0.0.1:" + std::to_string(v4.port), 500ms));
  EXPECT_TRUE(dialTcp("localhost:" + std::to_string(v4.port), 500ms));

  // A machine without IPv6 loopback leaves fd at -1, and this half is then skipped rather than
  // failed.
  Listener v6(AF_INET6, 16);
  if (v6.fd >= 0) {
    auto st = dialTcp("[::1]:" + std::to_string(v6.port), 500ms);
    EXPECT_TRUE(st) << st.error().message();
  }
}

// With no listener on the port the kernel answers at once, so the result must be Unavailable and
// not Timeout, well inside the 500ms.
TEST(DialTCP, ClosedPortIsRefused) {
  int port = qova::testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto st = dialTcp(addr, 500ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(st.error().kind(), ErrorKind::Unavailable);
}

TEST(DialTCP, AListenerThatNeverAcceptsTimesOut) {
  // With its accept queue full, the kernel drops further connection
  // attempts instead of refusing them: the dial must give up at its limit.
  Listener full(AF_INET, 0);
  ASSERT_GE(full.fd, 0);
  std::string addr = "127.0.0.1:" + std::to_string(full.port);
  bool timedOut = false;
  // A backlog of 0 can still queue a connection, so the first dials may succeed. The loop stops at
  // the first failure, so only one 200ms limit is waited out.
  for (int i = 0; i < 8 && !timedOut; ++i) {
    auto st = dialTcp(addr, 200ms);
    if (!st) {
      EXPECT_EQ(st.error().kind(), ErrorKind::Timeout) << st.error().message();
      EXPECT_EQ(st.error().message(), "dial tcp " + addr + ": i/o timeout");
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);
}

TEST(DialTCP, MalformedAddressesAreInvalid) {
  // In order: no port, no colon after the bracket, an unclosed bracket, an empty port, a port
  // above 65535, a trailing letter, too many colons and an empty string. Each must be Invalid, not
  // a failed name lookup or a timeout.
  for (const char* addr : {"127.0.0.1", "[::1]80", "[::1", "h:", "h:99999", "h:8x", "a:b:80", ""}) {
    auto st = dialTcp(addr, 100ms);
    ASSERT_FALSE(st) << addr;
    EXPECT_EQ(st.error().kind(), ErrorKind::Invalid) << addr << ": " << st.error().message();
  }
}

TEST(Address, SplitsHostAndPort) {
  // Brackets are stripped from the host, an empty host is accepted, and the port stays text. Both
  // ends of the range, 0 and 65535, are valid.
  const std::tuple<std::string, std::string, std::string> good[] = {
      {"127.0.0.1:80", "127.0.0.1", "80"}, {"[::1]:9444", "::1", "9444"}, {":8080", "", "8080"},
      {"localhost:0", "localhost", "0"},   {"h:65535", "h", "65535"},
  };
  for (const auto& [addr, host, port] : good) {
    auto hp = splitHostPort(addr);
    ASSERT_TRUE(hp) << addr;
    EXPECT_EQ(hp->host, host);
    EXPECT_EQ(hp->port, port);
  }
  // 65536 is the first number past the range, and a sign is refused too. Each message repeats the
  // whole address as it was given.
  const std::pair<std::string, std::string> bad[] = {
      {"h", "address h: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"a:b:80", "address a:b:80: too many colons in address"},
      {"h:65536", "address h:65536: invalid port"},
      {"h:-1", "address h:-1: invalid port"},
  };
  for (const auto& [addr, message] : bad) {
    auto hp = splitHostPort(addr);
    ASSERT_FALSE(hp) << addr;
    EXPECT_EQ(hp.error().message(), message);
  }
}

TEST(Glob, ExpandsWildcardsInByteOrder) {
  TempDir dir;
  // Files are created out of order, a2 before a1, so creation order cannot pass for sorting. A3
  // must not match "a*", because matching is case-sensitive.
  for (const char* f : {"b1", "a2", "a1", "A3", "sub/x/conf", "sub/y/conf", "sub/y/other"}) writeText(dir / f, "");
  auto got = glob((dir / "a*").string());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{(dir / "a1").string(), (dir / "a2").string()}));
  auto nested = glob((dir / "sub" / "*" / "conf").string());
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, (std::vector<std::string>{(dir / "sub/x/conf").string(), (dir / "sub/y/conf").string()}));
  // No match is an empty list and not an error; the same holds below for a plain path that does
  // not exist and for a missing folder.
  auto none = glob((dir / "zz*").string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto exact = glob((dir / "b1").string());
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, (std::vector<std::string>{(dir / "b1").string()}));
  auto absent = glob((dir / "b2").string());
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
  auto missing = glob((dir / "no-such-dir" / "*").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(Machine, FactsAreSane) {
  EXPECT_EQ(kOS, "linux");
  EXPECT_EQ(kArch, "amd64");
  EXPECT_GE(cpuCount(), 1);
  // The bound is 67108864, that is 64 MiB in bytes. A value given in KiB would fail even on a 16
  // GiB machine, as 16777216.
  EXPECT_GT(totalMemory(), 64ull << 20);
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_test");
  // Both sides are resolved through links, so the comparison holds however the binary was reached.
  EXPECT_EQ(std::filesystem::canonical(*exe), std::filesystem::canonical("/proc/self/exe"));
}

// An empty value counts the same as an unset variable: both fall back to /etc/hosts.
TEST(Machine, HostsFileHonoursTheOverride) {
  ::setenv("QOVA_HOSTS_FILE", "/tmp/test-hosts", 1);
  EXPECT_EQ(hostsFilePath(), "/tmp/test-hosts");
  ::setenv("QOVA_HOSTS_FILE", "", 1);
  EXPECT_EQ(hostsFilePath(), "/etc/hosts");
  ::unsetenv("QOVA_HOSTS_FILE");
  EXPECT_EQ(hostsFilePath(), "/etc/hosts");
}

TEST(Machine, JoinPath) {
  // Two non-empty parts meet with exactly one slash, whichever side brings it, and an empty part
  // adds none: "/" and "etc" give "/etc", while "a" and "" give "a".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"}, {"", "b", "b"}, {"a", "", "a"}, {"/", "etc", "/etc"},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(joinPath(a, b), want) << a << " + " << b;
}

}  // namespace
}  // namespace qova::platform
