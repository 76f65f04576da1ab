#include <array>

#include "config/yaml_tree.h"

namespace qova::config::yaml {

namespace {

// Plain words that YAML 1.1 (or 1.2) readers take as booleans or null.
constexpr std::array<std::string_view, 27> kReservedWords = {
    "y",     "Y",     "yes", "Yes", "YES", "n",   "N",   "no",  "No",   "NO",   "true", "True", "TRUE", "false",
    "False", "FALSE", "on",  "On",  "ON",  "off", "Off", "OFF", "null", "Null", "NULL", "~",    ""};

bool plainFirst(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '/'; }

bool plainRest(char c) {
  return plainFirst(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == '@' || c == ':';
}

}  // namespace

// A conservative test: text starting with a letter, '_' or '/' and made of
// a small set of characters can be neither a number, a date nor an
// indicator; the reserved words are excluded by name. Anything else is
// quoted, which costs nothing but two characters.
bool plainSafe(std::string_view s) {
  if (s.empty() || !plainFirst(s.front()) || s.back() == ':') return false;
  for (char c : s) {
    if (!plainRest(c)) return false;
  }
  for (std::string_view word : kReservedWords) {
    if (s == word) return false;
  }
  return true;
}

}  // namespace qova::config::yaml
