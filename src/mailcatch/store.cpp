// The folder of caught messages and the parts of a message the page shows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>

#include "base/file.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "mailcatch/mailcatch.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace qova::mailcatch {

namespace {

constexpr std::string_view kSuffix = ".eml";
// The catcher's own lines before the message: when and from whom it came.
constexpr std::string_view kReceivedHeader = "X-Qova-Received";
constexpr std::string_view kEnvelopeFromHeader = "X-Qova-Envelope-From";
constexpr std::string_view kEnvelopeToHeader = "X-Qova-Envelope-To";
// The page reads at most this much of each file: it lists messages, it
// does not download them.
constexpr size_t kPageReadBytes = 256 * 1024;

// Envelope values come from one command line; keep them on one line.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

// Name order is age order, because save() starts each name with a zero-padded time; prune() and
// list() both depend on this. A folder that cannot be listed counts as empty.
std::vector<std::string> messageNames(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& name : platform::fs::listNames(dir).value_or(std::vector<std::string>{})) {
    if (name.ends_with(kSuffix) && !name.starts_with(".")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads at most limit bytes, then cuts the buffer to what actually arrived. A file that cannot be
// opened gives an empty string, which list() skips.
std::string readPrefix(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

}  // namespace

// Returns the first header of that name, with folded lines joined by one space: "Subject: a", then
// " b", gives "a b". A missing header and an empty one both give "".
std::string headerValue(std::string_view raw, std::string_view name) {
  std::string value;
  bool in = false;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? raw.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Stopping here keeps body text that looks like a header from being matched.
    if (line.empty()) break;  // the end of the header block
    if (line.front() == ' ' || line.front() == '\t') {
      if (in) value += " " + std::string(trimSpace(line));
      continue;
    }
    // The next header line ends the value, so the first occurrence wins. save() writes its own
    // lines at the top, so a message that carries the same names cannot override them.
    if (in) break;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(line.substr(0, colon), name)) {
      in = true;
      value = std::string(trimSpace(line.substr(colon + 1)));
    }
  }
  return value;
}

std::string_view bodyOf(std::string_view raw) {
  // The header block ends at the first empty line, whichever line end it uses.
  size_t crlf = raw.find("\r\n\r\n");
  // "\r\n\r\n" does not contain "\n\n", so the two searches find different line ends and the
  // earlier hit is the real end of the headers. With neither present, as when the read prefix ends
  // inside the headers, the body is empty.
  size_t lf = raw.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return {};
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return raw.substr(crlf + 4);
  return raw.substr(lf + 2);
}

// Works one character at a time on the input, so the "&" of an entity just written is not escaped
// again.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Status Store::save(std::string_view envelopeFrom, const std::vector<std::string>& envelopeTo, std::string_view data) {
  // Shared by every Store in the process; it separates messages that get the same clock reading.
  static std::atomic<uint64_t> sequence{0};
  auto now = std::chrono::system_clock::now();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Fixed widths make text order match time order. The remainder keeps the counter at 8 digits: 7
  // gives "00000007", and 100000000 wraps to "00000000".
  std::string name = fmt::format("{:020}-{:08}{}", nanos, sequence.fetch_add(1) % 100000000, kSuffix);
  // No blank line follows these three headers, so they join the message's own header block and
  // headerValue() finds both kinds in one pass.
  std::string text = fmt::format("{}: {}\r\n{}: {}\r\n{}: {}\r\n", kReceivedHeader, rfc3339(now), kEnvelopeFromHeader,
                                 oneLine(envelopeFrom), kEnvelopeToHeader, oneLine(join(envelopeTo, ", ")));
  text.append(data);
  if (auto st = writeFileAtomic(platform::joinPath(dir_, name), text, {.mode = 0640, .durable = false}); !st) {
    return st;
  }
  prune(name);
  return {};
}

// Deletes from the oldest name onward until both the count and the byte limit hold. The lock keeps
// two prunes of this store from counting and deleting the same files at once.
void Store::prune(const std::string& keep) {
  std::lock_guard lock(pruning_);
  auto names = messageNames(dir_);
  std::vector<uint64_t> sizes;
  sizes.reserve(names.size());
  uint64_t total = 0;
  for (const auto& name : names) {
    auto info = platform::fs::lstatPath(platform::joinPath(dir_, name));
    // A file that cannot be examined counts as 0 bytes but still counts as a message.
    uint64_t size = info ? static_cast<uint64_t>(info->size) : 0;
    sizes.push_back(size);
    total += size;
  }
  size_t left = names.size();
  // Stops at the message just saved, so it survives even when it alone exceeds the byte limit.
  // With maxMessages 2 and names a, b, c, keeping c, a is removed and the loop ends if the bytes
  // fit.
  for (size_t i = 0; i < names.size() && names[i] != keep; ++i) {
    if (left <= limits_.maxMessages && total <= limits_.maxFolderBytes) break;
    (void)platform::fs::removeFile(platform::joinPath(dir_, names[i]));
    --left;
    total -= sizes[i];
  }
}

bool Store::hasRoom() const {
  auto space = platform::fs::spaceOf(dir_);
  // When the free space cannot be determined, mail is accepted rather than refused.
  if (!space || space->total == 0) return true;
  // minFreeShare is a fraction of the whole disk: 0.05 of 100 GB asks for 5 GB available.
  return static_cast<double>(space->available) >= limits_.minFreeShare * static_cast<double>(space->total);
}

std::vector<Message> Store::list() const {
  auto names = messageNames(dir_);
  std::vector<Message> out;
  // Walks the sorted names backwards to put the newest first.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string raw = readPrefix(platform::joinPath(dir_, *it), kPageReadBytes);
    // Also covers a file that was pruned between the listing and this read.
    if (raw.empty()) continue;
    Message m;
    m.id = *it;
    m.received = headerValue(raw, kReceivedHeader);
    m.envelopeFrom = headerValue(raw, kEnvelopeFromHeader);
    // Undoes the ", " join made by save(); trimming removes the space after each comma.
    for (const auto& to : split(headerValue(raw, kEnvelopeToHeader), ",")) {
      if (!isBlank(to)) m.envelopeTo.emplace_back(trimSpace(to));
    }
    m.from = headerValue(raw, "From");
    // A message without its own From or To shows the envelope's values instead.
    if (m.from.empty()) m.from = m.envelopeFrom;
    m.to = headerValue(raw, "To");
    if (m.to.empty()) m.to = join(m.envelopeTo, ", ");
    m.subject = headerValue(raw, "Subject");
    m.body = std::string(bodyOf(raw));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace qova::mailcatch
