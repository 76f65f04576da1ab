// Package hostsfile keeps one marked block of "127.0.0.1 <name>" lines in
// the operating system's hosts file, so development host names resolve to
// this machine. Everything outside the block stays as the operator wrote it;
// the package never writes a line it did not check, and never leaves a
// half-written hosts file behind.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qova::hostsfile {

// The block's first and last lines, and the address every name maps to.
inline constexpr std::string_view kBeginMarker = "# >>> QOVA Dezuv (managed) >>>";
inline constexpr std::string_view kEndMarker = "# <<< QOVA Dezuv (managed) <<<";
inline constexpr std::string_view kLoopback = "127.0.0.1";
// The longest line read; a longer one fails the read, and nothing is written.
inline constexpr size_t kMaxLine = 1048576;
// The longest host name accepted.
inline constexpr size_t kMaxName = 253;
// The prefix of every failed write.
inline constexpr std::string_view kWriteFailed = "write hosts file (need admin/root)";

// The hosts file's path, looked up afresh at every call: QOVA_HOSTS_FILE
// when set and not empty, else the system's.
std::string Path();

// A host name as it is stored: trimmed of white space and lower-cased.
// Empty for a blank name (callers skip those). Error (Invalid) for anything
// but an RFC 1123 host name: dot-separated labels of 1 to 63 letters,
// digits and hyphens, no label starting or ending with a hyphen, at most
// kMaxName characters: "invalid host name \"x\" (want letters, digits,
// hyphens and dots)".
Result<std::string> normalizeName(std::string_view name);
// NormalizeName over a list; the first refused name is the error.
Status checkNames(const std::vector<std::string>& names);

// A name as Remove looks for it: trimmed, its case kept, since the block
// may hold names written by hand or by an older build that NormalizeName
// would change or refuse. Empty for a blank name. Error (Invalid) only for
// a name no line of the block can hold: white space or control characters
// inside, or a leading "#": "invalid host name \"x\" (a hosts file name
// holds no blanks, control characters or leading \"#\")".
Result<std::string> removableName(std::string_view name);
// RemovableName over a list; the first refused name is the error.
Status checkRemovable(const std::vector<std::string>& names);

// The names of the block in ascending byte order; an empty list when there
// is none or the file does not exist. Errors: the read's.
Result<std::vector<std::string>> List();

// The names that lines outside the block map to a loopback address
// (127.0.0.0/8, ::1, an IPv4-mapped 127.x.y.z), lower case: "localhost",
// "ip6-localhost", Debian's "127.0.1.1" line with the machine's own names.
// The block's names are the sites' own and are not among them. Errors: the
// read's; none when the file does not exist.
Result<std::set<std::string>> loopbackNames();

// Adds the names (blank ones skipped), as NormalizeName gives them, to the
// block and rewrites the file, even when nothing changed. Remove takes out
// each name exactly as given (trimmed) and also the lower-case form Add
// would have stored for it; a name that is not there is ignored, and the
// last name out takes the marker lines with it. Every name is checked
// (NormalizeName for Add, RemovableName for Remove) before the file is
// touched. Changes are serialised
// within this process and, through an advisory lock on the file, with
// other writers that take it. Errors: a refused name (Invalid), the read's
// error unchanged (nothing written), "write hosts file (need admin/root):
// <cause>".
Status Add(const std::vector<std::string>& names);
Status Remove(const std::vector<std::string>& names);

// The three pieces a hosts file is read as.
struct Content {
  std::string before;           // every line before the block, each ending in "\n"
  std::set<std::string> names;  // the block's names
  std::string after;            // every line after the block, each ending in "\n"
};

// Reading and writing rules, without the file (used by List, Add and Remove;
// public for tests). parse: lines end at "\n" (one "\r" before it dropped);
// a marker line (compared trimmed) opens or closes the block; inside it,
// the fields after the address of each non-comment line are names, up to a
// "#" field; a second block's names join the same set and the lines between
// the blocks belong to `after`. Error: a line longer than kMaxLine.
Result<Content> parse(std::string_view text);
// before (trailing empty lines dropped, then one "\n" when not empty), the
// block when there are names (sorted, one "127.0.0.1 <name>" line each),
// then after (leading empty lines dropped).
std::string render(const Content& content);
// loopbackNames over the lines of `before` and `after`; a "#" field ends a
// line, and a trailing dot of a name is dropped.
std::set<std::string> loopbackNames(const Content& content);

}  // namespace qova::hostsfile
