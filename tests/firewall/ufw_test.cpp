// ufw for real: enabled inside a network namespace of the test's own, over
// a private copy of /etc/ufw in a private mount namespace, with a client in
// a second namespace. The machine's own firewall and ufw files stay as
// they are.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "firewall/firewall.h"
#include "netns.h"
#include "platform/platform.h"

namespace qova::firewall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qova::testing::InNetNs;
using qova::testing::NetNs;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::writeText;

// Addresses that exist only on the veth pair between the two namespaces.
constexpr const char* kServerAddr = "10.213.0.1";
constexpr const char* kClientAddr = "10.213.0.2";

// A listening socket in the calling thread's namespace; the kernel finishes
// handshakes without accept().
int listenOn(const char* addr, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Whether a connection from the client namespace gets through.
bool reaches(const NetNs& client, int port) {
  bool ok = false;
  std::thread t([&] {
    InNetNs in(client);
    if (!in.ok()) return;
    ok = platform::dialTcp(fmt::format("{}:{}", kServerAddr, port), 1500ms).has_value();
  });
  t.join();
  return ok;
}

TEST(Ufw, ApplyLetsAnotherHostInAndCloseShutsItOut) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("ufw", "iptables", "ip");
  // A private mount namespace (before any thread starts) with our own /etc/ufw.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << errnoText(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << errnoText(errno);
  TempDir dir;
  fs::copy("/etc/ufw", dir / "ufw", fs::copy_options::recursive);
  // Kernel settings are the machine's business, not this test's.
  writeText(dir / "ufw" / "sysctl.conf", "");
  ASSERT_EQ(::mount((dir / "ufw").c_str(), "/etc/ufw", nullptr, MS_BIND, nullptr), 0) << errnoText(errno);

  const std::string tag = std::to_string(::getpid());
  NetNs server("qova-ufw-s-" + tag), client("qova-ufw-c-" + tag);
  ASSERT_TRUE(server.ok() && client.ok());
  int status = 0;
  shell(fmt::format("ip -n {0} link add vs type veth peer name vc netns {1} && "
                    "ip -n {0} addr add {2}/30 dev vs && ip -n {0} link set vs up && "
                    "ip -n {1} addr add {3}/30 dev vc && ip -n {1} link set vc up",
                    server.name(), client.name(), kServerAddr, kClientAddr),
        &status);
  ASSERT_EQ(status, 0);

  InNetNs in(server);
  ASSERT_TRUE(in.ok()) << in.error();
  int port = 0;
  int fd = listenOn(kServerAddr, &port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(reaches(client, port)) << "the namespaces are not connected";

  shell("ufw --force enable 2>&1", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(Backend(), "ufw");
  EXPECT_FALSE(reaches(client, port));

  auto st = AllowTCP(port, "HTTP");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(AllowTCP(port, "HTTP")) << "adding it twice";
  EXPECT_TRUE(reaches(client, port));
  const std::string listed = shell("ufw status numbered");
  EXPECT_NE(listed.find(fmt::format("{}/tcp", port)), std::string::npos) << listed;
  EXPECT_NE(listed.find("# QOVA HTTP"), std::string::npos) << listed;
  auto s = ShowStatus();
  EXPECT_EQ(s.backend, "ufw");
  EXPECT_TRUE(s.available);
  EXPECT_TRUE(s.detail.starts_with("Status: active; ")) << s.detail;

  st = RemoveTCP(port, "HTTP");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(shell("ufw status numbered").find("QOVA"), std::string::npos);
  EXPECT_FALSE(reaches(client, port));
  ::close(fd);
}

}  // namespace
}  // namespace qova::firewall
