// The general reader: yaml-cpp's event parser feeding our tree (its own
// node tree costs more than the whole rest of a load).

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <unordered_map>

#include "base/text.h"
#include "config/yaml_tree.h"

namespace qova::config::yaml {

namespace {

// yaml-cpp decodes the escapes \N and \_ to the single bytes 0x85 and 0xA0
// instead of their UTF-8 forms; put those two back as the characters meant.
std::string latin1EscapesToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    unsigned char byte = static_cast<unsigned char>(s[i]);
    if (r == 0xFFFD && n == 1 && (byte == 0x85 || byte == 0xA0)) {
      out += static_cast<char>(0xC2);
      out += static_cast<char>(byte);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

class TreeBuilder : public YAML::EventHandler {
 public:
  TreeBuilder(std::string_view source, Tree& tree) : source_(source), tree_(tree) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(make(Node::Kind::Null, mark), anchor); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YAML::ParserException(mark, "unknown alias");
    attach(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node* node = make(Node::Kind::Scalar, mark);
    node->text = validUtf8(value) ? value : latin1EscapesToUtf8(value);
    node->quoted = tag == "!";
    if (node->quoted) requireClosingQuote(mark);
    add(node, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(make(Node::Kind::Sequence, mark), anchor);
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(make(Node::Kind::Map, mark), anchor);
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  std::string_view source_;
  Tree& tree_;
  std::vector<Node*> open_;
  std::unordered_map<YAML::anchor_t, const Node*> anchors_;

  Node* make(Node::Kind kind, const YAML::Mark& mark) {
    Node* node = tree_.make(kind, mark.line, mark.column);
    node->mark = mark;
    return node;
  }
  // yaml-cpp takes a quote left open at the end of the text as closed there,
  // so a file cut short inside a quoted value would load a shortened value.
  void requireClosingQuote(const YAML::Mark& mark) const {
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= source_.size()) return;
    const char open = source_[static_cast<size_t>(mark.pos)];
    if (open != '"' && open != '\'') return;
    for (size_t i = static_cast<size_t>(mark.pos) + 1; i < source_.size(); ++i) {
      if (open == '"' && source_[i] == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (source_[i] == open) {
        if (open == '\'' && i + 1 < source_.size() && source_[i + 1] == '\'') {
          ++i;  // '' is a quote inside single quotes
          continue;
        }
        return;
      }
    }
    throw YAML::ParserException(mark, "quoted text is not closed before the end of the file");
  }

  void attach(const Node* node) {
    if (open_.empty()) {
      if (tree_.root == nullptr) tree_.root = node;
      return;
    }
    open_.back()->items.push_back(node);
  }
  void add(Node* node, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
    attach(node);
  }
  void open(Node* node, YAML::anchor_t anchor) {
    add(node, anchor);
    open_.push_back(node);
  }
};

}  // namespace

void readGeneral(std::string_view text, Tree& tree) {
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  TreeBuilder builder(text, tree);
  parser.HandleNextDocument(builder);  // like a load, only the first document counts
}

}  // namespace qova::config::yaml
