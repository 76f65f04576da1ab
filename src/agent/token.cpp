// The local API token file: the secret that makes a request "local".
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "agent/agent.h"
#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/data_dir.h"

namespace qova::agent {

namespace {
// 32 random bytes as hexadecimal.
constexpr size_t kTokenChars = 64;
}  // namespace

// Reuses the token stored at `path`, trimmed of surrounding whitespace; a file that cannot be read
// or holds only whitespace leads to a fresh token written in its place. The new token is returned
// only after the write succeeds, so a caller never gets one that was not stored.
Result<std::string> loadOrCreateToken(const std::string& path) {
  if (auto text = read_file(path); text) {
    std::string_view token = trim_space(*text);
    if (!token.empty()) return std::string(token);
  }
  auto token = random_hex(kTokenChars);
  if (!token) return std::unexpected(token.error());
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name such as "token" has no parent, so nothing is created.
  if (!dir.empty()) {
    std::error_code ec;
    bool made = std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(sys_error(fmt::format("mkdir {}", dir.string()), ec.value()));
    // create_directories returns true only if it created the directory, so an existing one keeps
    // its mode.
    if (made) ::chmod(dir.c_str(), platform::kDataDirMode);
  }
  if (auto st = write_file_atomic(path, *token, {.mode = 0600, .durable = true}); !st) {
    return std::unexpected(st.error());
  }
  return *token;
}

}  // namespace qova::agent
