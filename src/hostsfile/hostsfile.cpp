/*
 * Keeps a set of host names in a marked block of the hosts file and carries the text around it
 * over. parse splits the file into the text before, the names and the text after, and render joins
 * them again. Add and Remove both go through mutate, which checks the names, takes the process
 * mutex and then the file lock, and holds both from read to write. The listing functions take the
 * two in the same order, with a shared file lock.
 */
#include "hostsfile/hostsfile.h"

#include <mutex>

#include "base/file.h"
#include "base/text.h"
#include "platform/address.h"
#include "platform/platform.h"
#include "platform/sysfile.h"

namespace qova::hostsfile {

namespace {

// Serialises this process's changes; the file lock does it between processes.
std::mutex gMu;

// Capitals are refused here, since normalizeName lowers the name before the check.
bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool validHostName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (const std::string& label : split(name, ".")) {
    // The empty test must come first, because front() and back() need at least one character.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLabelChar(c)) return false;
    }
  }
  return true;
}

// Splits on blanks and tabs, as hosts lines separate their fields.
std::vector<std::string_view> lineFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start equal to i, so no empty field is added. The fields are views
    // into line and are valid only as long as its text.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

Result<Content> read(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    // A missing file counts as empty content, so the first Add has something to start from.
    if (text.error().kind() == ErrorKind::NotFound) return Content{};
    return std::unexpected(text.error());
  }
  auto content = parse(*text);
  if (!content) return wrap(content.error(), "read {}", path);
  return content;
}

Status write(const std::string& path, const Content& content) {
  auto how = platform::replaceFile(path, render(content), 0644);
  if (!how) return wrap(how.error(), "{}", kWriteFailed);
  return {};
}

// Checks every name before anything is read, so a refused name leaves the
// file untouched.
Result<std::vector<std::string>> normalized(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto name = normalizeName(n);
    if (!name) return std::unexpected(name.error());
    // Blank names are skipped, not refused.
    if (!name->empty()) out.push_back(std::move(*name));
  }
  return out;
}

// The names Remove takes out: each as given and in the form Add stores.
Result<std::vector<std::string>> removable(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto name = removableName(n);
    if (!name) return std::unexpected(name.error());
    if (name->empty()) continue;
    // parse keeps the case it finds in the block while Add stores lower case, so "Foo" yields both
    // "foo" and "Foo" for removal.
    std::string lower = toLower(*name);
    if (lower != *name) out.push_back(std::move(lower));
    out.push_back(std::move(*name));
  }
  return out;
}

Status mutate(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  auto toAdd = normalized(add);
  if (!toAdd) return std::unexpected(toAdd.error());
  auto toRemove = removable(remove);
  if (!toRemove) return std::unexpected(toRemove.error());

  // Both locks are held until the write is done. Released after the read, they would let another
  // change in between be overwritten.
  std::lock_guard guard(gMu);
  const std::string path = Path();
  auto lock = platform::FileLock::acquire(path, platform::FileLock::Mode::Exclusive, true);
  if (!lock) return wrap(lock.error(), "{}", kWriteFailed);
  auto content = read(path);
  if (!content) return std::unexpected(content.error());
  // Additions come first, so a name in both lists would end up removed. Adding a present name or
  // removing an absent one changes nothing in the set.
  for (auto& n : *toAdd) content->names.insert(std::move(n));
  for (const auto& n : *toRemove) content->names.erase(n);
  return write(path, *content);
}

}  // namespace

std::string Path() { return platform::hostsFilePath(); }

Result<std::string> normalizeName(std::string_view name) {
  std::string out = toLower(trimSpace(name));
  // A blank name is a success with an empty result, which normalized then drops.
  if (out.empty()) return out;
  if (!validHostName(out)) {
    return fail(ErrorKind::Invalid, "invalid host name {} (want letters, digits, hyphens and dots)", quote(name));
  }
  return out;
}

// Runs the same check as Add without taking a lock or touching the file.
Status checkNames(const std::vector<std::string>& names) {
  if (auto n = normalized(names); !n) return std::unexpected(n.error());
  return {};
}

// Looser than normalizeName, so that a name put into the block by hand, such as "my_host", can
// still be taken out. Only what could never be read back as a name field is refused.
Result<std::string> removableName(std::string_view name) {
  std::string out(trimSpace(name));
  bool holdable = !out.starts_with('#');
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and count
  // as control characters.
  for (unsigned char c : out) {
    if (c <= ' ' || c == 0x7f) holdable = false;
  }
  if (!holdable) {
    return fail(ErrorKind::Invalid,
                "invalid host name {} (a hosts file name holds no blanks, control characters or "
                "leading \"#\")",
                quote(name));
  }
  return out;
}

Status checkRemovable(const std::vector<std::string>& names) {
  if (auto n = removable(names); !n) return std::unexpected(n.error());
  return {};
}

Result<std::vector<std::string>> List() {
  std::lock_guard guard(gMu);
  const std::string path = Path();
  // A shared lock keeps us from reading while another process rewrites the
  // file in place.
  auto lock = platform::FileLock::acquire(path, platform::FileLock::Mode::Shared, false);
  // A missing file means no names. Other lock failures do not end the call here; the read decides.
  if (!lock && lock.error().kind() == ErrorKind::NotFound) return std::vector<std::string>{};
  auto content = read(path);
  if (!content) return std::unexpected(content.error());
  return std::vector<std::string>(content->names.begin(), content->names.end());
}

// Reports names from the text outside the block only; those inside it are left out.
Result<std::set<std::string>> loopbackNames() {
  std::lock_guard guard(gMu);
  const std::string path = Path();
  auto lock = platform::FileLock::acquire(path, platform::FileLock::Mode::Shared, false);
  if (!lock && lock.error().kind() == ErrorKind::NotFound) return std::set<std::string>{};
  auto content = read(path);
  if (!content) return std::unexpected(content.error());
  return loopbackNames(*content);
}

Status Add(const std::vector<std::string>& names) { return mutate(names, {}); }

Status Remove(const std::vector<std::string>& names) { return mutate({}, names); }

Result<Content> parse(std::string_view text) {
  enum class State { Before, Inside, After };
  State state = State::Before;
  Content out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes the rest of the text, and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The carriage return of a CRLF line does not count towards the limit.
    if (line.size() > kMaxLine + (line.ends_with('\r') ? 1 : 0)) {
      return fail(ErrorKind::Invalid, "line longer than {} bytes", kMaxLine);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string_view trimmed = trimSpace(line);
    // Markers match with blanks around them. A second block adds its names to the same set, and
    // the text between the blocks goes to after, so the next render writes a single block.
    if (trimmed == kBeginMarker) {
      state = State::Inside;
      continue;
    }
    if (trimmed == kEndMarker) {
      state = State::After;
      continue;
    }
    switch (state) {
      case State::Before:
        // Each line gets a plain newline, so CRLF endings and a missing final newline are
        // normalised on the next write.
        out.before.append(line).push_back('\n');
        break;
      case State::After:
        out.after.append(line).push_back('\n');
        break;
      case State::Inside: {
        // Comments and lines with fewer than two fields inside the block are not kept, since
        // render builds the block from the names alone.
        if (trimmed.starts_with('#')) break;
        auto f = lineFields(line);
        if (f.size() < 2) break;
        // The address in the first field is not looked at; a "#" field starts
        // the line's comment, whose words are no names.
        for (size_t i = 1; i < f.size() && !f[i].starts_with('#'); ++i) out.names.emplace(f[i]);
        break;
      }
    }
  }
  return out;
}

std::string render(const Content& content) {
  // Trailing newlines shrink to one: "a\n\n" becomes "a\n". The test below looks at
  // content.before, so text of blank lines only still gives one newline.
  std::string out(content.before);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!content.before.empty()) out.push_back('\n');
  // Without names the markers are left out too, so removing the last name removes the block.
  if (!content.names.empty()) {
    out.append(kBeginMarker).push_back('\n');
    for (const auto& name : content.names) out.append(kLoopback).append(" ").append(name).push_back('\n');
    out.append(kEndMarker).push_back('\n');
  }
  // Blank lines at the start of the text after the block are dropped, so they can't pile up over
  // repeated rewrites.
  std::string_view after = content.after;
  while (!after.empty() && after.front() == '\n') after.remove_prefix(1);
  out.append(after);
  return out;
}

std::set<std::string> loopbackNames(const Content& content) {
  std::set<std::string> out;
  for (std::string_view text : {std::string_view(content.before), std::string_view(content.after)}) {
    for (const std::string& line : split(text, "\n")) {
      auto f = lineFields(line);
      if (f.size() < 2 || f[0].starts_with('#')) continue;
      // Only a definite yes counts; a first field that is no loopback address skips the line.
      if (platform::ipIsLoopback(std::string(f[0])) != true) continue;
      for (size_t i = 1; i < f.size() && !f[i].starts_with('#'); ++i) {
        // "Foo.lan." becomes "foo.lan", so spellings of the same name meet in one entry. A field
        // of dots only ends up empty and is skipped.
        std::string name = toLower(f[i]);
        while (name.ends_with('.')) name.pop_back();
        if (!name.empty()) out.insert(std::move(name));
      }
    }
  }
  return out;
}

}  // namespace qova::hostsfile
