// Stand-in firewall tools for tests: small scripts on a search path of
// their own that record every argument list they get and answer as the
// real tool would. Only POSIX shell built-ins run inside them, so the
// search path can hold the stand-ins alone.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testsupport.h"

namespace qova::testing {

class StandinTools {
 public:
  StandinTools() {
    oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    ::setenv("QOVA_STANDIN_LOG", log().c_str(), 1);
    writeText(log(), "");
  }
  ~StandinTools() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("QOVA_STANDIN_LOG");
  }

  // A tool whose body runs after the call was recorded as one line:
  // "<name> [arg1] [arg2]".
  void add(const std::string& name, const std::string& body) {
    auto file = dir_ / "bin" / name;
    writeText(file,
              "#!/bin/sh\n"
              "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
              "printf '\\n'; } >> \"$QOVA_STANDIN_LOG\"\n" +
                  body + "\n");
    ::chmod(file.c_str(), 0755);
  }
  // The real program under its own name, as the only tool on the path.
  void link(const std::string& name, const std::filesystem::path& target) {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_symlink(target, dir_ / "bin" / name);
  }
  // firewalld that runs; a port given in `failing` is refused.
  void firewalld(const std::string& failing = "") {
    add("firewall-cmd",
        "case \"$1\" in\n"
        "  --state) echo running; exit 0;;\n"
        "  --list-ports) echo '80/tcp 443/tcp'; exit 0;;\n"
        "esac\n"
        "for a in \"$@\"; do case \"$a\" in *=" +
            (failing.empty() ? std::string("none") : failing) +
            "/tcp) echo 'Error: INVALID_PORT'; echo '  refused'; exit 13;; esac; done\n"
            "echo success");
  }
  // The recorded calls, one line each.
  std::string calls() const { return readText(log()); }
  std::filesystem::path log() const { return dir_ / "calls.log"; }

 private:
  TempDir dir_;
  std::string oldPath_;
};

}  // namespace qova::testing
