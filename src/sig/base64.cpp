#include "sig/base64.h"

#include <array>
#include <cstdint>

namespace qova::sig {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

std::unexpected<Error> illegal(size_t pos) {
  return fail(ErrorKind::Invalid, "illegal base64 data at input byte {}", pos);
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Collect the significant characters in quads, remembering where each one
  // stood in the input so an error can name the position.
  uint32_t quad[4];
  size_t have = 0;
  size_t pad = 0;            // "=" characters seen in the current quad
  bool finished = false;     // a padded quad ended the data
  for (size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (is_line_end(c)) continue;
    if (finished) return illegal(pos);
    if (c == '=') {
      // Padding may stand only in the last two places of a quad.
      if (have < 2) return illegal(pos);
      quad[have++] = 0;
      ++pad;
      if (have == 4) finished = true;
      continue;
    }
    int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v < 0 || pad > 0) return illegal(pos);
    quad[have++] = static_cast<uint32_t>(v);
    if (have == 4) {
      uint32_t n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>((n >> 16) & 0xFF);
      out += static_cast<char>((n >> 8) & 0xFF);
      out += static_cast<char>(n & 0xFF);
      have = 0;
    }
  }
  if (finished) {
    uint32_t n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad == 1) out += static_cast<char>((n >> 8) & 0xFF);
    return out;
  }
  // An incomplete quad means a missing padding character (or a half quad).
  if (have != 0) return illegal(text.size());
  return out;
}

}  // namespace qova::sig
