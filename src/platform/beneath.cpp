// What both implementations of beneath.h share: reading and writing a whole
// file, the test pause point.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/beneath.h"
#include "platform/fs_common.h"

namespace qova::platform::fs {

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    // The unfinished temporary file this object still owns is removed before its folder and name
    // are overwritten; afterwards nothing would know where it is.
    discard();
    dir_ = std::move(other.dir_);
    file_ = std::move(other.file_);
    temp_ = std::move(other.temp_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    options_ = other.options_;
    // Clearing the flag in other passes on the duty to clean up, so its destructor does not remove
    // the file that now belongs here.
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

// The members start with their defaults, so pending_ is false and the discard inside the
// assignment does nothing.
NewFile::NewFile(NewFile&& other) noexcept { *this = std::move(other); }

NewFile::~NewFile() { discard(); }

// Only builds text: nothing is opened, and ".." is not refused here.
std::string RootFolder::pathOf(std::string_view rel) const {
  std::string out = path_;
  for (const auto& part : splitRel(std::string(rel))) out += "/" + part;
  return out;
}

// Both forms read through openRead, so the no-link rules are its own.
Result<std::string> RootFolder::readFile(std::string_view rel, size_t cap) const {
  auto f = openRead(rel, nullptr);
  if (!f) return std::unexpected(f.error());
  const std::string path = pathOf(rel);
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = readSome(f->fd(), buf, sizeof buf, path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Checked before appending and against the bytes really read, so a file that grows meanwhile
    // is caught too. With a cap of 10, ten bytes pass and eleven fail.
    if (out.size() + *n > cap) return fail(ErrorKind::Invalid, "{}: larger than {} bytes", path, cap);
    out.append(buf, *n);
  }
  return out;
}

// Both forms write through createFile, so a file appears whole or not at all.
Status RootFolder::writeFile(std::string_view rel, std::string_view data, const WriteOptions& options) const {
  auto out = createFile(rel, options);
  if (!out) return std::unexpected(out.error());
  // Returning early destroys out without a commit, which removes the temporary file.
  if (auto st = writeAll(out->fd(), data.data(), data.size(), out->path()); !st) return st;
  return out->commit();
}

void pausePoint(std::string_view name) {
  const char* dir = std::getenv(std::string(kPauseDirEnv).c_str());
  const char* at = std::getenv(std::string(kPauseAtEnv).c_str());
  if (dir == nullptr || *dir == '\0' || at == nullptr) return;
  bool named = false;
  // Names are trimmed, so "a, b" matches the point b.
  for (const auto& n : split(at, ",")) named = named || trimSpace(n) == name;
  if (!named) return;
  const std::filesystem::path base(dir);
  { std::ofstream(base / (std::string(name) + ".reached")); }
  const auto release = base / (std::string(name) + ".release");
  // The steady clock keeps the limit at ten minutes even if the system time is changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  std::error_code ec;
  while (!std::filesystem::exists(release, ec) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qova::platform::fs
