// The lock handle's bookkeeping, the same on every system; only release()
// and the locking itself are the system's own.
#include "platform/sysfile.h"

namespace qova::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace qova::platform
