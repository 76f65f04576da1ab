// The directories of one installation and the well-known names inside them.
// Resolved once when a command starts and passed by value; nothing else in
// the program invents a top-level location.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::platform {

struct Paths {
  std::string Home;    // the home as given (not cleaned); empty for the system layout
  std::string Config;  // qova.yaml
  std::string Data;    // state database, generated configuration, certificates, www, ...
  std::string Log;     // per-process output and web-server logs
  std::string Run;     // run-time files
  std::string Bin;     // installed components, one folder per component and version

  std::string ConfigFile() const;  // Config/qova.yaml
  std::string DBFile() const;      // Data/qova.db
  std::string RuntimeDir() const;  // Data/runtime
  std::string CertsDir() const;    // Data/certs
  std::string WWWDir() const;      // Data/www
  // Bin/<name>. The name is joined as given; callers validate it.
  std::string ComponentDir(const std::string& name) const;

  // Creates Config, Data, Log, Run and Bin in this order, each with every
  // missing parent, mode 0755 and Data kDataDirMode (exactly, whatever the
  // umask); an existing folder is left as it is; empty entries skipped. Home is
  // never created on its own account, only as a parent. Returns the
  // operating system's error for the first folder that cannot be created
  // ("mkdir /h/data: not a directory") without trying the ones after it.
  Status EnsureDirs() const;
};

// The layout under `home`, or the system layout when `home` is empty:
// /etc/qova, /var/lib/qova, /var/log/qova, /run/qova, /opt/qova/bin here;
// %ProgramData%\QOVA\{config,data,logs,run,bin} on Windows. Every field but
// Home is cleaned (no doubled separators, "." or ".." parts) and absolute: a
// relative home is taken against the working folder at the call ("h2" run
// in /srv gives /srv/h2/config), while Home keeps the text as given. Reads
// only the working folder.
Paths Resolve(const std::string& home);

// `home` made absolute against the working folder (unchanged when it is
// absolute already, or when the working folder cannot be read).
std::string absoluteHome(const std::string& home);

// The layout under a home with the given separator ('/' or '\\'); Home is
// kept as given. Resolve uses it with the platform's separator.
Paths derivePaths(std::string_view home, char separator);

// The Windows system layout: <programData>\QOVA\{config,data,logs,run,bin},
// with "C:\ProgramData" when programData is empty; backslashes, cleaned.
Paths windowsSystemPaths(std::string_view programData);

// The POSIX system layout (empty Home).
Paths posixSystemPaths();

}  // namespace qova::platform
