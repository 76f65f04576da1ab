/*
 * Builds Windows command lines and paths by text work alone. A launch passes through
 * windowsLaunch, which picks the program words, and windowsCommandLine, which quotes and joins
 * them. Paths have their volume split off first, so that cleaning cannot eat into it.
 */
#include "platform/windows_forms.h"

#include "base/file.h"
#include "base/text.h"

namespace qova::platform {

std::vector<std::string> taskkillArgs(int pid) { return {"/T", "/F", "/PID", std::to_string(pid)}; }

bool isScriptLauncher(std::string_view program) {
  // Without this check the subtraction below would wrap around for short names.
  if (program.size() < 4) return false;
  std::string ext = toLower(program.substr(program.size() - 4));
  return ext == ".cmd" || ext == ".bat";
}

std::vector<std::string> windowsLaunch(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (isScriptLauncher(program)) {
    out = {"cmd", "/c", program};
  } else {
    out = {program};
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string windowsQuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they need doubling: one
  // before a quote becomes three, one before a letter stays one.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escapes: double them, then escape the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote would escape it: double them.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    // An empty first argument still leaves two quote characters in out, so the blank is not lost.
    if (!out.empty()) out += ' ';
    out += windowsQuoteArg(a);
  }
  return out;
}

namespace {

// The volume part of a path with backslashes: "C:" or "\\host\share".
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // For "\\host\share\x" the host ends at 6 and the share at 12, so 12 is returned. A missing or
  // empty share gives 0, no volume.
  if (p.size() >= 3 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\') {
    size_t hostEnd = p.find('\\', 2);
    if (hostEnd == std::string_view::npos || hostEnd + 1 >= p.size() || p[hostEnd + 1] == '\\') return 0;
    size_t shareEnd = p.find('\\', hostEnd + 1);
    return shareEnd == std::string_view::npos ? p.size() : shareEnd;
  }
  return 0;
}

}  // namespace

std::string cleanWindowsPath(std::string_view path) {
  std::string p = replaceAll(std::string(path), "/", "\\");
  size_t vol = volumeLength(p);
  std::string volume = p.substr(0, vol);
  std::string_view rest = std::string_view(p).substr(vol);
  std::string body = cleanPath(rest, '\\');
  // A bare share becomes its root, "\\host\share\", while a drive of two characters keeps the ".",
  // as "C:." is that drive's current folder.
  if (volume.size() > 2 && body == ".") body = "\\";
  return volume + body;
}

std::string windowsHostsFile(std::string_view systemRoot) {
  std::string root = systemRoot.empty() ? std::string("C:\\Windows") : std::string(systemRoot);
  return cleanWindowsPath(root + "\\System32\\drivers\\etc\\hosts");
}

}  // namespace qova::platform
