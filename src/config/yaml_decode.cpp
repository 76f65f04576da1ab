// Reads qova.yaml into the model, walking the same key tables the encoder
// writes. A file in our own layout goes through the fast reader; anything
// else (hand edits, other writers) through yaml-cpp. yaml-cpp exceptions stay
// inside.

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/exceptions.h>

#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/fields.h"
#include "config/yaml.h"
#include "config/yaml_tree.h"

namespace qova::config {

namespace {

using fields::Omit;
using fields::Record;
using yaml::Node;

// Aliases let a short text name the same subtree many times; the model copies
// what it reads, so a few kilobytes of nested aliases could otherwise ask for
// gigabytes. Without aliases every value costs at least one byte of text, so
// a budget of one value per byte (plus a floor for legitimate anchors) bounds
// memory and time by the text's own size.
constexpr size_t kValuesPerByte = 1;
constexpr size_t kMinValueBudget = 100000;

struct BoolWord {
  std::string_view word;
  bool value;
};
// YAML 1.2's booleans and the YAML 1.1 words older writers use.
constexpr std::array<BoolWord, 22> kBoolWords = {{
    {"true", true}, {"True", true}, {"TRUE", true}, {"false", false}, {"False", false}, {"FALSE", false},
    {"yes", true},  {"Yes", true},  {"YES", true},  {"y", true},      {"Y", true},      {"on", true},
    {"On", true},   {"ON", true},   {"no", false},  {"No", false},    {"NO", false},    {"n", false},
    {"N", false},   {"off", false}, {"Off", false}, {"OFF", false},
}};

// Where in the document a value sits, built into text only for a message.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  long index = -1;

  std::string text() const {
    std::string head = parent ? parent->text() : "";
    if (index >= 0) return fmt::format("{}[{}]", head, index);
    if (head.empty()) return std::string(key);
    return fmt::format("{}.{}", head, key);
  }
};

struct DecodeError {
  Error error;
};

std::string_view kindName(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Scalar:
      return "text";
    case Node::Kind::Sequence:
      return "a list";
    case Node::Kind::Map:
      return "a mapping";
    default:
      return "null";
  }
}

std::string at(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

// The parser quotes offending input bytes into its messages; junk must not
// reach a terminal or a log as raw bytes.
std::string printable(std::string_view message) {
  for (unsigned char c : message) {
    if (c < 0x20 || c == 0x7f) return quote(message);
  }
  return validUtf8(message) ? std::string(message) : quote(message);
}

class Decoder {
 public:
  explicit Decoder(size_t budget) : budget_(budget) {}

  template <Record R>
  void record(const Node& node, R& out, const Path& path) {
    count(node, path);
    if (node.isNull()) return;
    if (!node.isMap()) refuse(node, path, fmt::format("want a mapping, got {}", kindName(node)));
    Entries entries;
    for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const Node& key = *node.items[i];
      // Keys that are not text cannot name a field; like unknown keys they are ignored.
      if (!key.isScalar()) continue;
      for (const auto& [seen, unused] : entries) {
        if (*seen == key.text) refuse(key, path, fmt::format("key {} is given twice", quote(key.text)));
      }
      entries.emplace_back(&key.text, node.items[i + 1]);
    }
    std::vector<bool> used(entries.size(), false);
    FieldReader reader{*this, entries, used, path};
    fields::visit(reader, out);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!used[i]) unknown.push_back(Path{&path, *entries[i].first}.text());
    }
  }

  // The keys met that the model does not define, as field paths, in
  // document order.
  std::vector<std::string> unknown;

 private:
  using Entries = std::vector<std::pair<const std::string*, const Node*>>;

  struct FieldReader {
    Decoder& decoder;
    const Entries& entries;
    std::vector<bool>& used;
    const Path& parent;

    template <class T>
    void operator()(std::string_view key, T& field, Omit) {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (*entries[i].first == key) {
          used[i] = true;
          Path path{&parent, key};
          decoder.value(*entries[i].second, field, path);
          return;
        }
      }
    }
  };

  size_t budget_;
  size_t used_ = 0;

  [[noreturn]] static void refuse(const Node& node, const Path& path, std::string_view problem) {
    std::string where = path.text();
    throw DecodeError{
        Error(fmt::format("{}{}{}{}", at(node.mark), where, where.empty() ? "" : ": ", problem), ErrorKind::Invalid)};
  }

  void count(const Node& node, const Path& path) {
    if (++used_ > budget_) refuse(node, path, "aliases expand to too many values");
  }

  // A scalar written in quotes is text, never a number or a boolean.

  void value(const Node& node, std::string& out, const Path& path) {
    count(node, path);
    if (node.isNull()) {
      out.clear();  // yaml-cpp would say "null"; the model reads null as empty text
      return;
    }
    if (!node.isScalar()) refuse(node, path, fmt::format("want text, got {}", kindName(node)));
    // The model's text is UTF-8; a file with other bytes could be read but
    // never written back.
    if (!validUtf8(node.text)) refuse(node, path, fmt::format("text is not valid UTF-8: {}", quote(node.text)));
    out = node.text;
  }

  template <class Tag>
  void value(const Node& node, StringEnum<Tag>& out, const Path& path) {
    std::string text;
    value(node, text, path);
    out = StringEnum<Tag>(std::move(text));
  }

  void value(const Node& node, int64_t& out, const Path& path) {
    count(node, path);
    if (node.isNull()) {
      out = 0;
      return;
    }
    if (!node.isScalar() || node.quoted) {
      refuse(node, path, fmt::format("want an integer, got {}", node.isScalar() ? "quoted text" : kindName(node)));
    }
    std::string_view text = node.text;
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    int64_t parsed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (digits.empty() || digits.front() == '+' || ec != std::errc() || end != digits.data() + digits.size()) {
      refuse(node, path, fmt::format("cannot read {} as an integer", quote(text)));
    }
    out = parsed;
  }

  void value(const Node& node, bool& out, const Path& path) {
    count(node, path);
    if (node.isNull()) {
      out = false;
      return;
    }
    if (node.isScalar() && !node.quoted) {
      for (const BoolWord& w : kBoolWords) {
        if (node.text == w.word) {
          out = w.value;
          return;
        }
      }
    }
    refuse(node, path,
           node.isScalar() ? fmt::format("cannot read {} as a boolean", quote(node.text))
                           : fmt::format("want a boolean, got {}", kindName(node)));
  }

  template <Record R>
  void value(const Node& node, R& out, const Path& path) {
    out = R{};
    record(node, out, path);
  }

  template <Record R>
  void value(const Node& node, std::optional<R>& out, const Path& path) {
    if (node.isNull()) {
      count(node, path);
      out.reset();
      return;
    }
    out.emplace();
    record(node, *out, path);
  }

  // A list of texts or of records: each item is read like a field of its own,
  // so an item's errors name its index.
  template <class T>
  void value(const Node& node, std::vector<T>& out, const Path& path) {
    count(node, path);
    out.clear();
    if (node.isNull()) return;
    if (!node.isSequence()) refuse(node, path, fmt::format("want a list, got {}", kindName(node)));
    out.reserve(node.items.size());
    long i = 0;
    for (const Node* item : node.items) {
      Path atItem{&path, {}, i++};
      value(*item, out.emplace_back(), atItem);
    }
  }
};

}  // namespace

namespace yaml {

Result<Config> decode(const Tree& tree, size_t textSize, std::vector<std::string>* unknown) {
  Config cfg;
  if (tree.root == nullptr) return cfg;
  const Node& root = *tree.root;
  if (!root.isNull() && !root.isMap()) {
    return fail(ErrorKind::Invalid, "{}want a mapping at the top level, got {}", at(root.mark), kindName(root));
  }
  try {
    Decoder decoder(std::max(kMinValueBudget, textSize * kValuesPerByte));
    decoder.record(root, cfg, Path{});
    if (unknown != nullptr) *unknown = std::move(decoder.unknown);
  } catch (const DecodeError& e) {
    return std::unexpected(e.error);
  }
  return cfg;
}

}  // namespace yaml

Result<Config> unmarshal(std::string_view text, std::vector<std::string>* unknown) {
  yaml::Tree tree;
  try {
    if (!yaml::readOwnLayout(text, tree)) {
      tree = yaml::Tree{};
      yaml::readGeneral(text, tree);
    }
  } catch (const YAML::DeepRecursion& e) {
    return fail(ErrorKind::Invalid, "{}nested too deeply", at(e.mark));
  } catch (const YAML::Exception& e) {
    return fail(ErrorKind::Invalid, "{}{}", at(e.mark), printable(e.msg));
  } catch (const std::exception& e) {
    return fail(ErrorKind::Invalid, "{}", printable(e.what()));
  }
  return yaml::decode(tree, text.size(), unknown);
}

}  // namespace qova::config
