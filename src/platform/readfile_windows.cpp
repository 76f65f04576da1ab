/*
 * Reads files through Win32 handles, and stands in for folder watching with a timed sleep. Opening
 * checks the handle it obtained rather than the path, so the answers concern the very file that
 * will be read. Each read carries its own offset. The file class owns its handle, while the watch
 * holds only a placeholder number and has nothing to release.
 */
#include <algorithm>
#include <utility>

#include "platform/readfile.h"
#include "platform/windows_util.h"

namespace qova::platform {

namespace {

// The class stores handles as intptr_t, which keeps Windows types out of the shared header.
HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, ReadFileOptions options) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // Opens the link itself instead of its target, which lets the attribute test below see the
  // reparse point and refuse it.
  if (options.noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // The servers keep their logs open for writing and may rename them: share
  // every access so neither side is refused.
  HANDLE h =
      ::CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::win_error("open " + path, ::GetLastError()));
  // Takes ownership before the checks, so each refusal below closes the handle.
  ReadOnlyFile file(reinterpret_cast<intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(h, &fi)) return fail(win::win_error("open " + path, ::GetLastError()));
  bool link = options.noFollow && (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (link) return fail(ErrorKind::Invalid, "open {}: is a link", path);
  if (options.regularOnly && (::GetFileType(h) != FILE_TYPE_DISK || (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))) {
    return fail(ErrorKind::Invalid, "open {}: not a regular file", path);
  }
  return file;
}

void ReadOnlyFile::close() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

Result<FileInfo> ReadOnlyFile::info() const {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(as_handle(handle_), &fi)) {
    return fail(win::win_error("stat " + path_, ::GetLastError()));
  }
  FileInfo out;
  // Joins two 32-bit halves: high 1 and low 2 give 4294967298. The size is built the same way.
  out.identity = {fi.dwVolumeSerialNumber, (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
  out.size = (static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  return out;
}

Status ReadOnlyFile::readAt(uint64_t offset, size_t max, std::string& out) const {
  DWORD err = 0;
  out.resize_and_overwrite(max, [&](char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      OVERLAPPED at{};
      // The offset travels in two halves: position 0x100000005 becomes Offset 5 and OffsetHigh 1.
      uint64_t pos = offset + got;
      at.Offset = static_cast<DWORD>(pos & 0xffffffffu);
      at.OffsetHigh = static_cast<DWORD>(pos >> 32);
      // ReadFile counts in 32 bits, so a larger request is split into pieces of at most 1 GiB.
      DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, size_t{1} << 30));
      DWORD r = 0;
      if (!::ReadFile(as_handle(handle_), buf + got, want, &r, &at)) {
        DWORD code = ::GetLastError();
        // A read at an explicit offset at or past the end fails with this code; it counts as a
        // short read, not an error.
        if (code != ERROR_HANDLE_EOF) err = code;
        break;
      }
      if (r == 0) break;
      got += r;
    }
    return got;
  });
  if (err != 0) return fail(win::win_error("read " + path_, err));
  return {};
}

// No change notification here: each wait sleeps its limit and answers
// "changed", which makes a follower poll as it would without a watch.
Result<FolderWatch> FolderWatch::open(const std::string&) { return FolderWatch(0); }

FolderWatch::FolderWatch(FolderWatch&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
  // Self-assignment keeps the value, since the exchange returns the old one before it is stored
  // back.
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}

FolderWatch::~FolderWatch() = default;

void FolderWatch::close() { handle_ = -1; }

bool FolderWatch::wait(const Context& ctx, std::chrono::milliseconds limit) { return !ctx.waitFor(limit); }

}  // namespace qova::platform
