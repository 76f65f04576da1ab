// Internal to the YAML codec: the small value tree both readers build, the
// plain-scalar rule the writer and the fast reader share, and the readers.
#pragma once

#include <yaml-cpp/mark.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qova::config::yaml {

// One parsed value. Aliases point at the anchored node, so a tree is as
// small as its text even when aliases repeat a subtree many times.
struct Node {
  enum class Kind { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  YAML::Mark mark;                 // where the value starts (0-based line and column)
  std::string text;                // a scalar's value
  bool quoted = false;             // written in quotes (or as a block): text, never a number
  std::vector<const Node*> items;  // a sequence's items; a map's keys and values, alternating

  bool isNull() const { return kind == Kind::Null; }
  bool isScalar() const { return kind == Kind::Scalar; }
  bool isSequence() const { return kind == Kind::Sequence; }
  bool isMap() const { return kind == Kind::Map; }
};

struct Tree {
  std::deque<Node> nodes;  // stable addresses
  const Node* root = nullptr;

  Node* make(Node::Kind kind, int line, int column) {
    Node& node = nodes.emplace_back();
    node.kind = kind;
    node.mark.line = line;
    node.mark.column = column;
    return &node;
  }
};

// True when `s` can be written without quotes and every YAML reader (1.1 or
// 1.2) reads it back as the same text.
bool plainSafe(std::string_view s);

// Reads text in exactly the layout Marshal writes (block mappings indented by
// two, "- " items, our plain and double-quoted scalars, [] and {}). Returns
// false as soon as the text departs from that layout; the tree is then
// unusable and the general reader must run. Never throws.
bool readOwnLayout(std::string_view text, Tree& tree);

// Reads any YAML through yaml-cpp's event parser (first document only).
// Throws YAML::Exception (YAML::DeepRecursion for deep nesting).
void readGeneral(std::string_view text, Tree& tree);

}  // namespace qova::config::yaml

#include "base/error.h"
#include "config/config.h"

namespace qova::config::yaml {

// Decodes a tree into an empty Config, within a value budget derived from the
// size of the text it came from. Errors as Unmarshal's.
// Keys the model does not define are collected into *unknown when given.
Result<Config> decode(const Tree& tree, size_t textSize, std::vector<std::string>* unknown = nullptr);

}  // namespace qova::config::yaml
