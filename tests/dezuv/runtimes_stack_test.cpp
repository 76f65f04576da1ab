// Proxy sites whose apps need a language runtime, and workers, on the real
// stack: Python (virtual environment), Node (npm) and Ruby (bundler) apps
// served through nginx, dependencies installed again only when their
// declaration changed, site code running as the web account whoever owns
// the app folder, and
// workers started after the apps and kept alive until the stack stops.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "platform/account.h"
#include "stack_fixture.h"

namespace qova::dezuv {
namespace {

namespace fs = std::filesystem;
using qova::testing::writeText;
using testing::Stack;

constexpr char kPythonApp[] = R"(import sys, http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"py-ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

constexpr char kNodeApp[] = R"(const http = require('http');
const greet = require('greet');
http.createServer((req, res) => res.end(greet())).listen(+process.argv[2], '127.0.0.1');
)";

constexpr char kRubyApp[] = R"(require 'socket'
require 'greet'
server = TCPServer.new('127.0.0.1', ARGV[0].to_i)
loop do
  client = server.accept
  begin
    while (line = client.gets) && line != "\r\n"; end
    body = Greet.text
    client.print "HTTP/1.1 200 OK\r\nContent-Length: #{body.bytesize}\r\nConnection: close\r\n\r\n#{body}"
  rescue StandardError
  ensure
    client.close
  end
end
)";

// The real user id of a process, from /proc.
int uidOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Uid:")) return std::stoi(std::string(fields(line.substr(4))[0]));
  }
  return -1;
}

bool alive(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

int64_t uid(const std::string& account) { return platform::lookupAccount(account).value().uid; }

config::Worker worker(std::string name, std::vector<std::string> command, std::string site, bool enabled = true) {
  config::Worker w;
  w.Name = std::move(name);
  w.Command = std::move(command);
  w.Site = std::move(site);
  w.Enabled = enabled;
  return w;
}

fs::file_time_type mtime(const fs::path& p) {
  std::error_code ec;
  return fs::last_write_time(p, ec);
}

class RuntimeStack : public ::testing::Test {
 protected:
  void SetUp() override {
    QOVA_REQUIRE_ROOT();
    QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl", "/usr/bin/python3", "node", "npm", "ruby", "bundle");
    // Debian's python3 first: a python3 earlier on PATH may live in a folder
    // that the app accounts cannot enter.
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ready_ = true;
  }
  void TearDown() override {
    if (ready_) ::setenv("PATH", oldPath_.c_str(), 1);
  }

  // A proxy site whose app lives in home/apps/<name>, owned by `owner`.
  config::Site appSite(const std::string& name, const std::string& runtime, std::vector<std::string> command,
                       const std::string& owner) {
    auto site = st_.site(name, "proxy", "unused");
    fs::path dir = st_.home.path() / "apps" / name;
    fs::create_directories(dir);
    fs::permissions(st_.home.path() / "apps", fs::perms(0755));
    config::AppSpec app;
    app.Port = qova::testing::freePort();
    command.push_back(std::to_string(app.Port));
    app.Command = std::move(command);
    app.Dir = dir.string();
    app.Runtime = runtime;
    site.App = app;
    owners_[name] = owner;
    return site;
  }
  // Hands every app folder to its owner (after its files are written).
  void chownApps() {
    for (const auto& [name, owner] : owners_) {
      auto acc = platform::lookupAccount(owner).value();
      for (const auto& e : fs::recursive_directory_iterator(st_.home.path() / "apps" / name)) {
        ASSERT_EQ(::lchown(e.path().c_str(), acc.uid, acc.gid), 0) << e.path();
      }
      fs::path dir = st_.home.path() / "apps" / name;
      ASSERT_EQ(::chown(dir.c_str(), acc.uid, acc.gid), 0);
    }
  }

  Stack st_;
  std::map<std::string, std::string> owners_;
  bool ready_ = false;
  std::string oldPath_;
};

TEST_F(RuntimeStack, PythonNodeAndRubyAppsServeThroughNginxAsTheWebAccount) {
  auto py = appSite("py", "python", {"python", "app.py"}, "nobody");
  py.App->Requirements = "requirements.txt";
  auto nd = appSite("nd", "node", {"node", "server.js"}, "root");
  auto rb = appSite("rb", "ruby", {"ruby", "app.rb"}, "root");
  fs::path apps = st_.home.path() / "apps";
  writeText(apps / "py" / "app.py", kPythonApp);
  writeText(apps / "py" / "requirements.txt", "");
  writeText(apps / "nd" / "server.js", kNodeApp);
  writeText(apps / "nd" / "lib" / "greet" / "package.json", R"({"name":"greet","version":"1.0.0","main":"index.js"})");
  writeText(apps / "nd" / "lib" / "greet" / "index.js", "module.exports = () => 'node-ok';\n");
  writeText(apps / "nd" / "package.json",
            R"({"name":"app","version":"1.0.0","dependencies":{"greet":"file:lib/greet"}})");
  writeText(apps / "rb" / "app.rb", kRubyApp);
  // A local gem with no description file of its own: Bundler takes its
  // name and version from the Gemfile line.
  writeText(apps / "rb" / "vendor" / "greet" / "lib" / "greet.rb",
            "module Greet; def self.text; 'ruby-ok'; end; end\n");
  writeText(apps / "rb" / "Gemfile", "gem 'greet', '1.0.0', path: './vendor/greet'\n");
  for (const auto& e : fs::recursive_directory_iterator(apps)) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
  chownApps();
  st_.cfg.Sites = {py, nd, rb};
  auto o = st_.make();
  ASSERT_TRUE(o);

  auto up = o->Up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(st_.get("py.test", "/"), "py-ok");
  EXPECT_EQ(st_.get("nd.test", "/"), "node-ok");
  EXPECT_EQ(st_.get("rb.test", "/"), "ruby-ok");

  // Site code runs as www-data, whoever owns the app folder (the owner
  // could be a person or a database server's account).
  for (const std::string name : {"py", "nd", "rb"}) {
    auto [state, pid, uptime] = o->ProcStatus("app-" + name);
    EXPECT_EQ(state, "running") << name;
    EXPECT_EQ(uidOf(pid), uid("www-data")) << name;
  }
  fs::path data = st_.home.path() / "data";
  fs::path venv = data / "venvs" / "py";
  EXPECT_TRUE(fs::exists(venv / "pyvenv.cfg"));
  fs::path pyStamp = venv / ".qova-reqs-sha";
  fs::path ndStamp = data / "runtimes" / "nd" / "node-deps.sha";
  fs::path rbStamp = data / "runtimes" / "rb" / "ruby-deps.sha";
  for (const auto& p : {pyStamp, ndStamp, rbStamp}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(apps / "nd" / "node_modules" / "greet"));
  EXPECT_TRUE(fs::exists(apps / "rb" / "Gemfile.lock"));
  // The installs ran as www-data, too: what they wrote is its.
  struct stat sb {};
  ASSERT_EQ(::stat((venv / "bin").c_str(), &sb), 0);
  EXPECT_EQ(static_cast<int64_t>(sb.st_uid), uid("www-data"));
  ASSERT_EQ(::stat((apps / "nd" / "package-lock.json").c_str(), &sb), 0);
  EXPECT_EQ(static_cast<int64_t>(sb.st_uid), uid("www-data"));

  // An unchanged declaration installs nothing at the next start.
  o->Down();
  auto before = std::vector<fs::file_time_type>{mtime(pyStamp), mtime(ndStamp), mtime(rbStamp)};
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(o->Up(Context::background()));
  EXPECT_EQ((std::vector<fs::file_time_type>{mtime(pyStamp), mtime(ndStamp), mtime(rbStamp)}), before);
  EXPECT_EQ(st_.get("nd.test", "/"), "node-ok");

  // A changed one installs again (a reload never does).
  o->Down();
  writeText(apps / "py" / "requirements.txt", "# pinned nothing yet\n");
  writeText(apps / "nd" / "package.json",
            R"({"name":"app","version":"1.0.1","dependencies":{"greet":"file:lib/greet"}})");
  writeText(apps / "rb" / "Gemfile", "gem 'greet', '1.0.0', path: './vendor/greet'\n# again\n");
  auto oldTexts =
      std::vector<std::string>{readFile(pyStamp).value(), readFile(ndStamp).value(), readFile(rbStamp).value()};
  ASSERT_TRUE(o->Up(Context::background()));
  auto newTexts =
      std::vector<std::string>{readFile(pyStamp).value(), readFile(ndStamp).value(), readFile(rbStamp).value()};
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(newTexts[i], oldTexts[i]) << i;
  EXPECT_EQ(st_.get("rb.test", "/"), "ruby-ok");
  o->Down();
}

TEST_F(RuntimeStack, AWorkerKilledFromOutsideComesBackAndDownLeavesNone) {
  auto py = appSite("py", "python", {"python", "app.py"}, "root");
  writeText(st_.home.path() / "apps" / "py" / "app.py", kPythonApp);
  fs::permissions(st_.home.path() / "apps" / "py" / "app.py", fs::perms(0644));
  st_.cfg.Sites = {st_.site("blog", "lean", "blog"), py};
  // One plain worker, one in the python site's environment, one disabled.
  st_.cfg.Workers = {
      worker("sleeper", {"sleep", "1000"}, ""),
      worker("venv",
             {"python", "-c", "import os, time; print(os.environ['VIRTUAL_ENV'], flush=True); time.sleep(1000)"}, "py"),
      worker("off", {"sleep", "1000"}, "", false),
  };
  auto o = st_.make();
  ASSERT_TRUE(o);
  auto up = o->Up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(st_.get("blog.test"), "blog");

  // Started in order: PHP, the apps, the workers, the web server last; a
  // disabled worker gets no process.
  std::vector<std::pair<int64_t, std::string>> records;
  for (const auto& e : fs::directory_iterator(st_.home.path() / "run" / "processes")) {
    auto j = nlohmann::json::parse(readFile(e.path()).value_or("{}"));
    records.emplace_back(j.value("seq", int64_t{0}), j.value("name", ""));
  }
  std::sort(records.begin(), records.end());
  std::vector<std::string> started;
  for (const auto& r : records) started.push_back(r.second.starts_with("php-") ? "php" : r.second);
  EXPECT_EQ(started, (std::vector<std::string>{"php", "app-py", "worker-sleeper", "worker-venv", "nginx"}));

  auto [state, pid, uptime] = o->ProcStatus("worker-sleeper");
  ASSERT_EQ(state, "running");
  EXPECT_EQ(uidOf(pid), uid("www-data"));
  EXPECT_EQ(std::get<0>(o->ProcStatus("worker-off")), "stopped");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int again = 0;
  for (int i = 0; i < 150; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto [s, p, u] = o->ProcStatus("worker-sleeper");
    if (s == "running" && p != pid) {
      again = p;
      break;
    }
  }
  ASSERT_NE(again, 0) << "the worker did not come back";

  std::string out;
  for (int i = 0; i < 100 && out.find("venvs") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = readFile(st_.home.path() / "logs" / "worker-venv.out.log").value_or("");
  }
  EXPECT_NE(out.find((st_.home.path() / "data" / "venvs" / "py").string()), std::string::npos) << out;
  int venvPid = std::get<1>(o->ProcStatus("worker-venv"));

  o->Down();
  EXPECT_EQ(std::get<0>(o->ProcStatus("worker-sleeper")), "stopped");
  EXPECT_FALSE(alive(again));
  EXPECT_FALSE(alive(venvPid));
}

// A proxy app's bare command is found on the daemon's PATH as the account
// it runs as: a hit in a folder that account cannot enter (a runtime
// manager's shims under /root) is skipped; with none left the start fails
// before anything runs, naming the command and the account.
TEST_F(RuntimeStack, AnAppCommandIsFoundWhereTheWebAccountCanRunIt) {
  const fs::path shut = st_.home.path() / "shut", open = st_.home.path() / "open";
  // Not exec'd: the server's process keeps the script's path in its command line.
  const std::string script = "#!/bin/sh\n/usr/bin/python3 -m http.server --bind 127.0.0.1 \"$1\"\n";
  const std::string system = std::getenv("PATH");
  for (const auto& [dir, mode] : {std::pair{shut, 0700}, std::pair{open, 0755}}) {
    writeText(dir / "qova-app", script);
    fs::permissions(dir, fs::perms(mode));
    fs::permissions(dir / "qova-app", fs::perms(0755));
  }
  fs::permissions(st_.home.path(), fs::perms(0755));
  auto app = appSite("plain", "", {"qova-app"}, "root");
  st_.cfg.Sites = {app};
  auto o = st_.make();
  ASSERT_TRUE(o);

  ::setenv("PATH", (shut.string() + ":" + system).c_str(), 1);
  auto refused = o->Up(Context::background());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(fmt::format(
                "site \"plain\": command \"qova-app\" cannot be run as www-data: no \"qova-app\" on the PATH that "
                "www-data can run (skipped: {})",
                (shut / "qova-app").string())),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(std::get<0>(o->ProcStatus("nginx")), "stopped");
  EXPECT_EQ(std::get<0>(o->ProcStatus("app-plain")), "stopped");

  ::setenv("PATH", (shut.string() + ":" + open.string() + ":" + system).c_str(), 1);
  auto up = o->Up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  auto [state, pid, uptime] = o->ProcStatus("app-plain");
  EXPECT_EQ(state, "running");
  EXPECT_EQ(uidOf(pid), uid("www-data"));
  EXPECT_NE(readFile(fmt::format("/proc/{}/cmdline", pid)).value_or("").find((open / "qova-app").string()),
            std::string::npos);
  o->Down();
}

}  // namespace
}  // namespace qova::dezuv
