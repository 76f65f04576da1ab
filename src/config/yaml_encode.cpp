// Writes the model as block YAML by hand: the layout is fixed and small, and
// writing it ourselves decides exactly when a scalar needs quotes, so every
// value reads back as the same text also with YAML 1.1 readers.

#include <array>
#include <optional>
#include <vector>

#include "base/text.h"
#include "config/fields.h"
#include "config/yaml_tree.h"
#include "config/yaml.h"

namespace qova::config {

namespace {

using fields::Omit;
using fields::Record;

void appendHexEscape(std::string& out, char letter, char32_t r, int digits) {
  out += fmt::format("\\{}{:0{}X}", letter, static_cast<uint32_t>(r), digits);
}

Status appendDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r == 0xFFFD && n == 1) {  // a lone byte that is no UTF-8 sequence
      return fail(ErrorKind::Invalid, "text is not valid UTF-8: {}", quote(s));
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // Characters YAML readers refuse in a stream, take as line breaks, or
        // strip (the byte order mark) travel as escapes. \u is used beyond
        // ASCII because some readers decode \x and \N to a raw byte.
        if (r < 0x20 || r == 0x7F) {
          appendHexEscape(out, 'x', r, 2);
        } else if ((r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE ||
                   r == 0xFFFF) {
          appendHexEscape(out, 'u', r, 4);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return {};
}

class Encoder {
 public:
  std::string out;
  std::optional<Error> error;

  // Writes the fields of a record at the given indent. When `dash` is set
  // the first key goes on the current "- " line of a sequence item.
  template <Record R>
  void record(const R& r, int indent, bool dash) {
    int savedIndent = indent_;
    bool savedDash = dash_;
    indent_ = indent;
    dash_ = dash;
    fields::visit(*this, r);
    indent_ = savedIndent;
    dash_ = savedDash;
  }

  void operator()(std::string_view key, const std::string& v, Omit omit) {
    if (omit == Omit::WhenEmpty && v.empty()) return;
    keyLine(key);
    out += ' ';
    scalar(v);
    out += '\n';
  }

  template <class Tag>
  void operator()(std::string_view key, const StringEnum<Tag>& v, Omit omit) {
    (*this)(key, v.str(), omit);
  }

  void operator()(std::string_view key, int64_t v, Omit omit) {
    if (omit == Omit::WhenEmpty && v == 0) return;
    keyLine(key);
    out += ' ';
    out += fmt::format_int(v).c_str();
    out += '\n';
  }

  void operator()(std::string_view key, bool v, Omit omit) {
    if (omit == Omit::WhenEmpty && !v) return;
    keyLine(key);
    out += v ? " true\n" : " false\n";
  }

  void operator()(std::string_view key, const std::vector<std::string>& list, Omit omit) {
    if (omit == Omit::WhenEmpty && list.empty()) return;
    keyLine(key);
    if (list.empty()) {
      out += " []\n";
      return;
    }
    out += '\n';
    for (const std::string& item : list) {
      out.append(static_cast<size_t>(indent_ + 2), ' ');
      out += "- ";
      scalar(item);
      out += '\n';
    }
  }

  template <Record R>
  void operator()(std::string_view key, const R& r, Omit omit) {
    if (omit == Omit::WhenEmpty && empty(r)) return;
    nested(key, r);
  }

  template <Record R>
  void operator()(std::string_view key, const std::optional<R>& r, Omit) {
    if (!r) return;  // an absent record is left out; a present one is kept, even when empty
    nested(key, *r);
  }

  template <Record R>
  void operator()(std::string_view key, const std::vector<R>& list, Omit omit) {
    if (omit == Omit::WhenEmpty && list.empty()) return;
    keyLine(key);
    if (list.empty()) {
      out += " []\n";
      return;
    }
    out += '\n';
    for (const R& item : list) {
      out.append(static_cast<size_t>(indent_ + 2), ' ');
      out += "- ";
      if (writesAny(item)) {
        record(item, indent_ + 4, true);
      } else {
        out += "{}\n";
      }
    }
  }

 private:
  int indent_ = 0;
  bool dash_ = false;

  void keyLine(std::string_view key) {
    if (dash_) {
      dash_ = false;  // the "- " and its indent are already written
    } else {
      out.append(static_cast<size_t>(indent_), ' ');
    }
    out += key;
    out += ':';
  }

  void scalar(std::string_view s) {
    if (yaml::plainSafe(s)) {
      out += s;
      return;
    }
    if (auto st = appendDoubleQuoted(out, s); !st && !error) error = st.error();
  }

  template <Record R>
  void nested(std::string_view key, const R& r) {
    keyLine(key);
    if (!writesAny(r)) {
      out += " {}\n";
      return;
    }
    out += '\n';
    record(r, indent_ + 2, false);
  }

  // Emptiness as the omission rule sees it: empty text, 0, false, an empty
  // list, an absent record or a record of empty fields.
  struct EmptyTest {
    bool empty = true;
    void operator()(std::string_view, const std::string& v, Omit) { empty = empty && v.empty(); }
    template <class Tag>
    void operator()(std::string_view, const StringEnum<Tag>& v, Omit) {
      empty = empty && v.empty();
    }
    void operator()(std::string_view, int64_t v, Omit) { empty = empty && v == 0; }
    void operator()(std::string_view, bool v, Omit) { empty = empty && !v; }
    template <class T>
    void operator()(std::string_view, const std::vector<T>& v, Omit) {
      empty = empty && v.empty();
    }
    template <Record R>
    void operator()(std::string_view, const std::optional<R>& v, Omit) {
      empty = empty && !v;
    }
    template <Record R>
    void operator()(std::string_view, const R& r, Omit) {
      empty = empty && Encoder::empty(r);
    }
  };

  // Whether writing the record produces at least one key.
  struct AnyWritten {
    bool any = false;
    template <class T>
    void operator()(std::string_view, const T& v, Omit omit) {
      if (omit == Omit::Never) {
        any = true;
        return;
      }
      EmptyTest test;
      test("", v, omit);
      any = any || !test.empty;
    }
  };

  template <Record R>
  static bool empty(const R& r) {
    EmptyTest test;
    fields::visit(test, r);
    return test.empty;
  }

  template <Record R>
  static bool writesAny(const R& r) {
    AnyWritten test;
    fields::visit(test, r);
    return test.any;
  }
};

}  // namespace

Result<std::string> marshal(const Config& cfg) {
  Encoder encoder;
  encoder.out.reserve(4096 + cfg.Sites.size() * 256);
  encoder.record(cfg, 0, false);
  if (encoder.error) return std::unexpected(*encoder.error);
  return std::move(encoder.out);
}

}  // namespace qova::config
