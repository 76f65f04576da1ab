// The SMTP conversation and the page: no sockets here.
#include "base/text.h"
#include "mailcatch/mailcatch.h"

namespace qova::mailcatch {

namespace {

// The address inside "FROM:<a@b> SIZE=1" or "TO:<a@b>"; nothing when the
// line does not start with the keyword.
std::optional<std::string> pathArgument(std::string_view rest, std::string_view keyword) {
  // The length test comes first, so a rest shorter than the keyword is refused before its start is
  // compared.
  if (rest.size() < keyword.size() || !equalFold(rest.substr(0, keyword.size()), keyword)) return std::nullopt;
  rest = trimSpace(rest.substr(keyword.size()));
  if (rest.starts_with("<")) {
    // An opening bracket without a closing one is refused. "<>" is accepted and gives an empty
    // string, not nullopt, so MAIL can carry an empty sender.
    size_t end = rest.find('>');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, end - 1));
  }
  // Without brackets the address runs to the first space; when there is none, substr takes
  // everything that is left.
  size_t space = rest.find(' ');
  return std::string(rest.substr(0, space));
}

// The disk that holds the folder is nearly full: a transient refusal, so a
// client may try again once room is made.
constexpr std::string_view kNoRoomReply = "452 insufficient storage: the mail folder's disk is nearly full";

}  // namespace

std::string Session::greeting() { return "220 localhost QOVA mail catcher ready"; }

// Ends the current mail transaction but leaves closed_ alone, since that belongs to the connection
// and not to one message.
void Session::reset() {
  inData_ = false;
  tooBig_ = false;
  haveFrom_ = false;
  from_.clear();
  to_.clear();
  data_.clear();
}

// Answers the final dot. The size is judged first, then disk room, and only then is the message
// saved. reset() must come after save(), which reads the sender, recipients and text it clears.
std::string Session::finishData() {
  bool big = tooBig_;
  std::string reply;
  if (big) {
    reply = fmt::format("552 message larger than {} bytes; not stored", kMaxMessageBytes);
  } else if (!store_.hasRoom()) {
    reply = std::string(kNoRoomReply);
  } else if (auto st = store_.save(from_, to_, data_); !st) {
    reply = "451 cannot store the message now";
  } else {
    reply = "250 OK: message stored";
  }
  reset();
  return reply;
}

std::string Session::feed(std::string_view line) {
  if (inData_) {
    // The lone dot is tested before dot-stuffing is undone, so a sent ".." becomes the text line
    // "." and does not end the message.
    if (line == ".") return finishData();
    if (line.starts_with(".")) line.remove_prefix(1);  // dot-stuffing
    // The 2 counts the CRLF appended below, so a message of exactly kMaxMessageBytes still fits.
    // Past that the text is dropped, but lines are still consumed up to the final dot; otherwise
    // the remaining text would be read as commands.
    if (!tooBig_ && data_.size() + line.size() + 2 > kMaxMessageBytes) {
      tooBig_ = true;
      data_.clear();
      data_.shrink_to_fit();
    }
    if (!tooBig_) {
      data_.append(line);
      data_.append("\r\n");
    }
    // SMTP answers message text once, after the final dot, so a text line yields an empty reply.
    return "";
  }
  // "MAIL FROM:<a@b>" splits into "MAIL" and "FROM:<a@b>"; a line without a space is all verb and
  // leaves rest empty.
  std::string_view verb = line.substr(0, line.find(' '));
  std::string_view rest = verb.size() < line.size() ? trimSpace(line.substr(verb.size() + 1)) : std::string_view{};
  std::string cmd = toUpper(verb);
  if (cmd == "HELO") return "250 localhost";
  if (cmd == "EHLO") return fmt::format("250-localhost\r\n250-SIZE {}\r\n250 8BITMIME", kMaxMessageBytes);
  if (cmd == "NOOP") return "250 OK";
  if (cmd == "RSET") {
    reset();
    return "250 OK";
  }
  if (cmd == "QUIT") {
    closed_ = true;
    return "221 Bye";
  }
  if (cmd == "MAIL") {
    auto from = pathArgument(rest, "FROM:");
    if (!from) return "501 syntax: MAIL FROM:<address>";
    // Done after parsing, so a malformed MAIL leaves the current transaction intact. When the disk
    // check then refuses, haveFrom_ stays false and RCPT answers 503.
    reset();
    if (!store_.hasRoom()) return std::string(kNoRoomReply);
    from_ = *from;
    haveFrom_ = true;
    return "250 OK";
  }
  if (cmd == "RCPT") {
    // The flag is tested, not from_, because an empty sender is valid.
    if (!haveFrom_) return "503 MAIL first";
    auto to = pathArgument(rest, "TO:");
    if (!to) return "501 syntax: RCPT TO:<address>";
    if (to_.size() >= 1000) return "452 too many recipients";
    to_.push_back(*to);
    return "250 OK";
  }
  if (cmd == "DATA") {
    if (!haveFrom_ || to_.empty()) return "503 MAIL and RCPT first";
    inData_ = true;
    return "354 End data with <CR><LF>.<CR><LF>";
  }
  if (cmd == "VRFY") return "252 cannot verify";
  return "502 command not implemented";
}

// Keeps the order it is given. Every message field goes through htmlEscape, because mail text may
// hold markup that would otherwise become part of the page.
std::string renderPage(const std::vector<Message>& messages) {
  std::string out =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>QOVA mail catcher</title>\n"
      "<style>body{font-family:sans-serif;margin:2em}article{border-top:1px solid #ccc;padding:.5em 0}"
      "pre{white-space:pre-wrap;background:#f6f6f6;padding:.5em}dt{font-weight:bold}</style></head>\n<body>\n";
  out += fmt::format("<h1>Caught mail</h1>\n<p>{} message(s), newest first.</p>\n", messages.size());
  for (const auto& m : messages) {
    out += fmt::format(
        "<article>\n<h2>{}</h2>\n<dl><dt>From</dt><dd>{}</dd><dt>To</dt><dd>{}</dd><dt>Time</dt><dd>{}</dd></dl>\n"
        "<pre>{}</pre>\n</article>\n",
        htmlEscape(m.subject.empty() ? "(no subject)" : m.subject), htmlEscape(m.from), htmlEscape(m.to),
        htmlEscape(m.received), htmlEscape(m.body));
  }
  out += "</body></html>\n";
  return out;
}

}  // namespace qova::mailcatch
