// What both implementations of beneath.h share: the test pause point.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "platform/beneath.h"
#include "platform/fs_common.h"

namespace qova::platform::fs {

std::string RootFolder::pathOf(std::string_view rel) const {
  std::string out = path_;
  for (const auto& part : splitRel(std::string(rel))) out += "/" + part;
  return out;
}

void pausePoint(std::string_view name) {
  const char* dir = std::getenv(std::string(kPauseDirEnv).c_str());
  const char* at = std::getenv(std::string(kPauseAtEnv).c_str());
  if (dir == nullptr || *dir == '\0' || at == nullptr) return;
  bool named = false;
  for (const auto& n : split(at, ",")) named = named || trimSpace(n) == name;
  if (!named) return;
  const std::filesystem::path base(dir);
  { std::ofstream(base / (std::string(name) + ".reached")); }
  const auto release = base / (std::string(name) + ".release");
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  std::error_code ec;
  while (!std::filesystem::exists(release, ec) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qova::platform::fs
