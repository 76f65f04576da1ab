/*
 * Checks names, quotes text for SQL in each engine's dialect, splits tool output into lines and
 * gives a server's connection facts their JSON form. The MariaDB code passes a name through
 * validIdent first and still quotes it with mariaIdent or mariaLiteral before joining it into a
 * statement. The functions share no state beyond the two constant lists of system names.
 */
#include <array>

#include "base/random.h"
#include "base/text.h"
#include "database/db.h"
#include "database/tool.h"

namespace qova::database {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::string_view, 4> kMariaDBSystemSchemas = {"information_schema", "performance_schema", "mysql",
                                                                   "sys"};
constexpr std::array<std::string_view, 3> kPostgresSystemDatabases = {"postgres", "template0", "template1"};

}  // namespace

// The empty check comes first because front() needs a character. Bytes outside ASCII match no
// range and fail: "db_1" passes, "1db" and "my-db" do not.
Status validIdent(std::string_view name) {
  if (name.empty()) return fail(ErrorKind::Invalid, "name is required");
  bool ok = !isDigit(name.front());
  for (char c : name) ok = ok && (isLetter(c) || isDigit(c));
  if (!ok) {
    return fail(ErrorKind::Invalid, "invalid name {}: use letters, digits, underscore (not starting with a digit)",
                quote(name));
  }
  return {};
}

// "a\r\n\r\n b \n" gives "a" and "b".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : split(replaceAll(std::string(text), "\r\n", "\n"), "\n")) {
    auto line = trimSpace(piece);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

Result<std::string> randomHex(size_t n) { return randomHexChars(2 * n); }

// Any engine name other than exactly "mariadb" gives "postgres".
std::string_view serviceAccount(std::string_view engine) { return engine == kMariaDB ? "mysql" : "postgres"; }

// MariaDB compares schema names of its own schemas without case.
bool isMariaDBSystemSchema(std::string_view name) {
  for (auto s : kMariaDBSystemSchemas) {
    if (equalFold(s, name)) return true;
  }
  return false;
}

// Database names reach createdb and dropdb quoted, so case matters here.
bool isPostgresSystemDatabase(std::string_view name) {
  for (auto s : kPostgresSystemDatabases) {
    if (s == name) return true;
  }
  return false;
}

// Doubling an inner quote keeps it part of the name: a"b becomes "a""b".
std::string pgIdent(std::string_view name) { return "\"" + replaceAll(std::string(name), "\"", "\"\"") + "\""; }

// Lowers ASCII capitals, as PostgreSQL folds an unquoted name: "App_User" becomes "app_user".
std::string pgRoleName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string mariaIdent(std::string_view name) { return "`" + replaceAll(std::string(name), "`", "``") + "`"; }

std::string pgLiteral(std::string_view text) { return "'" + replaceAll(std::string(text), "'", "''") + "'"; }

std::string mariaLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\x1a':
        out += "\\Z";
        break;
      default:
        out += c;
    }
  }
  return out + "'";
}

void to_json(nlohmann::ordered_json& j, const Info& info) {
  j = nlohmann::ordered_json{{"engine", info.Engine},       {"host", info.Host},         {"port", info.Port},
                             {"superuser", info.Superuser}, {"password", info.Password}, {"data_dir", info.DataDir}};
}

}  // namespace qova::database
