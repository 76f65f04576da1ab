#include "base/base64.h"

#include <array>
#include <cstdint>

namespace qova {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table makeTable(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr Table kStandardTable = makeTable(kStandard);
constexpr Table kURLTable = makeTable(kURL);

std::string_view alphabetOf(Base64 form) { return form == Base64::url ? kURL : kStandard; }
const Table& tableOf(Base64 form) { return form == Base64::url ? kURLTable : kStandardTable; }

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

std::unexpected<Error> illegal(size_t pos) {
  return fail(ErrorKind::Invalid, "illegal base64 data at input byte {}", pos);
}

// Appends the first `count` bytes (1 to 3) of a 24-bit group.
void putBytes(std::string& out, uint32_t n, size_t count) {
  out += static_cast<char>((n >> 16) & 0xFF);
  if (count > 1) out += static_cast<char>((n >> 8) & 0xFF);
  if (count > 2) out += static_cast<char>(n & 0xFF);
}

}  // namespace

std::string encodeBase64(std::string_view bytes, Base64 form) {
  std::string_view alphabet = alphabetOf(form);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](size_t k) { return uint32_t(uint8_t(bytes[k])); };
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t have = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = at(i) << 16;
    if (have > 1) v |= at(i + 1) << 8;
    if (have > 2) v |= at(i + 2);
    // n bytes give n+1 characters; the padded form fills the group to four.
    for (size_t c = 0; c <= have; ++c) out += alphabet[(v >> (18 - 6 * c)) & 63];
    if (form == Base64::Standard) out.append(3 - have, '=');
  }
  return out;
}

Result<std::string> decodeBase64(std::string_view text, Base64 form) {
  const Table& table = tableOf(form);
  const bool padded = form == Base64::Standard;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Collect the significant characters in quads, remembering where each one
  // stood in the input so an error can name the position.
  uint32_t quad[4];
  size_t have = 0;
  size_t pad = 0;         // "=" characters seen in the current quad
  bool finished = false;  // a padded quad ended the data
  for (size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (padded && isLineEnd(c)) continue;
    if (finished) return illegal(pos);
    if (c == '=' && padded) {
      // Padding may stand only in the last two places of a quad.
      if (have < 2) return illegal(pos);
      quad[have++] = 0;
      ++pad;
      if (have == 4) finished = true;
      continue;
    }
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0 || pad > 0) return illegal(pos);
    quad[have++] = static_cast<uint32_t>(v);
    if (have == 4) {
      putBytes(out, (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3], 3);
      have = 0;
    }
  }
  if (finished) {
    putBytes(out, (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3], 3 - pad);
    return out;
  }
  if (have == 0) return out;
  // The padded form needs whole quads; the others may end after two or three
  // characters, never after one.
  if (padded || have == 1) return illegal(text.size());
  uint32_t n = (quad[0] << 18) | (quad[1] << 12);
  if (have == 3) n |= quad[2] << 6;
  putBytes(out, n, have - 1);
  return out;
}

}  // namespace qova
