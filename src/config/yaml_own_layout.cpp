// The fast reader for files in the layout our own writer produces. The
// daemon writes qova.yaml itself, so nearly every load takes this path; the
// layout is so narrow that reading it cannot differ from a YAML reader, and
// anything outside it (comments, tabs, flow style, other quoting, anchors)
// makes the caller fall back to the general reader.

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "config/yaml_tree.h"

namespace qova::config::yaml {

namespace {

bool keyChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// Length of a "key:" at the start of s (followed by the end or a blank), or 0.
size_t keyLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && keyChar(s[n])) ++n;
  if (n == 0 || n >= s.size() || s[n] != ':') return 0;
  if (n + 1 < s.size() && s[n + 1] != ' ') return 0;
  return n;
}

bool integerText(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The escapes our writer uses, and no others.
bool unquote(std::string_view s, std::string& out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  s = s.substr(1, s.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    int digits = 0;
    switch (s[i]) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'r':
        out += '\r';
        continue;
      case '0':
        out += '\0';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      default:
        return false;
    }
    uint32_t code = 0;
    std::string_view hex = s.substr(i + 1, static_cast<size_t>(digits));
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
    if (hex.size() != static_cast<size_t>(digits) || ec != std::errc() || end != hex.data() + hex.size()) return false;
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    appendUtf8(out, code);
    i += static_cast<size_t>(digits);
  }
  return true;
}

// Bytes our writer never leaves raw: control characters, and the characters
// some readers take as line breaks or strip (NEL, LS, PS, the byte order mark).
bool hasForeignBytes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    std::string_view rest = text.substr(i);
    if (c >= 0xC2 && (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") ||
                      rest.starts_with("\xE2\x80\xA9") || rest.starts_with("\xEF\xBB\xBF"))) {
      return true;
    }
  }
  return !validUtf8(text);
}

class Reader {
 public:
  Reader(std::string_view text, Tree& tree) : tree_(tree) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      lines_.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }

  bool read() {
    const Node* root = map(0);
    if (root == nullptr || line_ != lines_.size()) return false;
    tree_.root = root;
    return true;
  }

 private:
  Tree& tree_;
  std::vector<std::string_view> lines_;
  size_t line_ = 0;
  // A "- key: value" line holds the first key of an item's mapping; the
  // mapping reads that line from this column on.
  size_t itemLine_ = SIZE_MAX;
  size_t itemColumn_ = 0;

  // The current line's content when it sits exactly at `indent`.
  bool at(size_t indent, std::string_view& content) const {
    if (line_ >= lines_.size()) return false;
    std::string_view line = lines_[line_];
    if (line_ == itemLine_) {
      if (itemColumn_ != indent) return false;
      content = line.substr(indent);
      return true;
    }
    if (line.size() <= indent || line[indent] == ' ') return false;
    for (size_t i = 0; i < indent; ++i) {
      if (line[i] != ' ') return false;
    }
    content = line.substr(indent);
    return true;
  }

  int columnOf(std::string_view part) const { return static_cast<int>(part.data() - lines_[line_].data()); }

  const Node* scalar(std::string_view s) {
    Node* node = tree_.make(Node::Kind::Scalar, static_cast<int>(line_), columnOf(s));
    if (s.starts_with('"')) {
      node->quoted = true;
      return unquote(s, node->text) ? node : nullptr;
    }
    if (!plainSafe(s) && !integerText(s) && s != "true" && s != "false") return nullptr;
    node->text = s;
    return node;
  }

  // A value after "key:" (rest is what follows the colon) at `indent`.
  const Node* value(std::string_view rest, size_t indent) {
    if (rest.empty()) {
      ++line_;
      std::string_view content;
      if (!at(indent + 2, content)) return nullptr;
      return content.starts_with("- ") ? sequence(indent + 2) : map(indent + 2);
    }
    if (!rest.starts_with(' ')) return nullptr;
    rest.remove_prefix(1);
    const Node* node = nullptr;
    if (rest == "[]") {
      node = tree_.make(Node::Kind::Sequence, static_cast<int>(line_), columnOf(rest));
    } else if (rest == "{}") {
      node = tree_.make(Node::Kind::Map, static_cast<int>(line_), columnOf(rest));
    } else {
      node = scalar(rest);
    }
    ++line_;
    return node;
  }

  const Node* map(size_t indent) {
    std::string_view content;
    if (!at(indent, content)) return nullptr;
    Node* node = tree_.make(Node::Kind::Map, static_cast<int>(line_), columnOf(content));
    while (at(indent, content) && !content.starts_with("- ")) {
      size_t length = keyLength(content);
      if (length == 0) return nullptr;
      Node* key = tree_.make(Node::Kind::Scalar, static_cast<int>(line_), columnOf(content));
      key->text = content.substr(0, length);
      const Node* child = value(content.substr(length + 1), indent);
      if (child == nullptr) return nullptr;
      node->items.push_back(key);
      node->items.push_back(child);
    }
    return node->items.empty() ? nullptr : node;
  }

  const Node* sequence(size_t indent) {
    std::string_view content;
    if (!at(indent, content)) return nullptr;
    Node* node = tree_.make(Node::Kind::Sequence, static_cast<int>(line_), columnOf(content));
    while (at(indent, content) && content.starts_with("- ")) {
      std::string_view item = content.substr(2);
      const Node* child = nullptr;
      if (item == "{}") {
        child = tree_.make(Node::Kind::Map, static_cast<int>(line_), columnOf(item));
        ++line_;
      } else if (keyLength(item) > 0) {
        itemLine_ = line_;
        itemColumn_ = indent + 2;
        child = map(indent + 2);
      } else {
        child = scalar(item);
        ++line_;
      }
      if (child == nullptr) return nullptr;
      node->items.push_back(child);
    }
    return node;
  }
};

}  // namespace

bool readOwnLayout(std::string_view text, Tree& tree) {
  if (text.empty() || !text.ends_with('\n') || hasForeignBytes(text)) return false;
  return Reader(text, tree).read();
}

}  // namespace qova::config::yaml
