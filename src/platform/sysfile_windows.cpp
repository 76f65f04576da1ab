/*
 * Locks files and replaces their content with Win32 calls. Both lock functions open the file, lock
 * the same single byte and hand the open handle to a FileLock, which drops the lock by closing it.
 * replaceFile takes no lock of its own: it writes and flushes a temporary file beside the target,
 * swaps it in, and for certain swap errors overwrites the target instead. Error codes are saved
 * before clean-up calls that could change them.
 */
#include "platform/sysfile.h"

#include "platform/windows_util.h"

namespace qova::platform {

namespace {

// The lock covers one byte far past any real end of file, so it keeps other
// lockers out without making the file's own bytes unreadable.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

// WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 GiB: 2.5 GiB needs
// writes of 1, 1 and 0.5 GiB if none is cut short. Writing starts at the handle's current
// position, and empty data succeeds without a call.
Status writeAll(HANDLE h, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return std::unexpected(win::win_error(fmt::format("write {}", what), ::GetLastError()));
    }
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, Mode mode, bool create) {
  win::Handle h(::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(win::win_error(fmt::format("open {}", path.string()), ::GetLastError()));
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  DWORD flags = mode == Mode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!::LockFileEx(h.get(), flags, 0, 1, 0, &ov)) {
    return std::unexpected(win::win_error(fmt::format("lock {}", path.string()), ::GetLastError()));
  }
  return FileLock(reinterpret_cast<intptr_t>(h.release()));
}

Result<FileLock> FileLock::tryExclusive(const std::filesystem::path& path, std::string_view note, std::string* heldBy) {
  win::Handle h(::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(win::win_error(fmt::format("open {}", path.string()), ::GetLastError()));
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return std::unexpected(win::win_error(fmt::format("lock {}", path.string()), err));
    }
    if (heldBy != nullptr) {
      heldBy->clear();
      char buf[256];
      DWORD n = 0;
      // A single read from the start of the file, so a note of 300 bytes is reported as its first
      // 256.
      if (::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) heldBy->assign(buf, n);
    }
    return std::unexpected(Error(fmt::format("lock {}: held by another process", path.string()), ErrorKind::Exists));
  }
  // Done only once the lock is ours, because until then the note belongs to another holder.
  // Without the cut a shorter note would keep an old tail: "77" written over "12345" would read
  // "77345".
  if (::SetFilePointer(h.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !::SetEndOfFile(h.get())) {
    return std::unexpected(win::win_error(fmt::format("truncate {}", path.string()), ::GetLastError()));
  }
  if (auto st = writeAll(h.get(), note, path.string()); !st) return std::unexpected(st.error());
  return FileLock(reinterpret_cast<intptr_t>(h.release()));
}

void FileLock::release() {
  // Closing the handle drops the lock.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  // -1 marks an empty FileLock, so a second release does nothing.
  handle_ = -1;
}

Result<ReplaceMethod> replaceFile(const std::filesystem::path& path, std::string_view data, int /*new_mode*/) {
  std::filesystem::path tmp = path;
  tmp += L".qova-new";
  {
    // Opened without sharing, so the inner block has to close it before the swap, and h.reset()
    // has to come before each delete. CREATE_ALWAYS also takes over a file left behind by a crash.
    win::Handle h(
        ::CreateFileW(tmp.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return std::unexpected(win::win_error(fmt::format("create {}", tmp.string()), ::GetLastError()));
    if (auto st = writeAll(h.get(), data, tmp.string()); !st) {
      h.reset();
      ::DeleteFileW(tmp.wstring().c_str());
      return std::unexpected(st.error());
    }
    if (!::FlushFileBuffers(h.get())) {
      DWORD err = ::GetLastError();
      h.reset();
      ::DeleteFileW(tmp.wstring().c_str());
      return std::unexpected(win::win_error(fmt::format("sync {}", tmp.string()), err));
    }
  }
  // ReplaceFileW keeps the old file's attributes and security descriptor.
  if (::GetFileAttributesW(path.wstring().c_str()) != INVALID_FILE_ATTRIBUTES) {
    // No backup is kept, and a failure to merge attributes or access rights does not stop the
    // swap.
    if (::ReplaceFileW(path.wstring().c_str(), tmp.wstring().c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                       nullptr)) {
      return ReplaceMethod::Renamed;
    }
  } else if (::MoveFileExW(tmp.wstring().c_str(), path.wstring().c_str(), MOVEFILE_WRITE_THROUGH)) {
    return ReplaceMethod::Renamed;
  }
  DWORD err = ::GetLastError();
  ::DeleteFileW(tmp.wstring().c_str());
  // A reader that opened the file without delete sharing, for example, blocks the swap with a
  // sharing violation but may still allow writing, so these codes lead on to the rewrite below.
  if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION && err != ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
    return std::unexpected(win::win_error(fmt::format("replace {}", path.string()), err));
  }
  // Overwrite in place, then cut the tail, so no reader meets an empty file.
  win::Handle h(::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(win::win_error(fmt::format("open {}", path.string()), ::GetLastError()));
  if (auto st = writeAll(h.get(), data, path.string()); !st) return std::unexpected(st.error());
  // The file position now equals data.size(): with 900 old and 600 new bytes, bytes 600 to 899 are
  // cut here.
  if (!::SetEndOfFile(h.get())) {
    return std::unexpected(win::win_error(fmt::format("truncate {}", path.string()), ::GetLastError()));
  }
  ::FlushFileBuffers(h.get());
  return ReplaceMethod::InPlace;
}

}  // namespace qova::platform
