/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into Error values. win_error
 * fetches the system's wide message, narrows it, trims it to the program's style and adds a kind
 * that callers can test.
 */
#include "platform/windows_util.h"

namespace qova::platform::win {

std::wstring widen(std::string_view s) {
  // The system call rejects a length of zero, so empty text is answered here. After that the first
  // call only measures and the second fills; as the length is given, no terminator is counted.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Error win_error(std::string_view context, DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, which must go back through LocalFree. Inserts are ignored
  // because no values for placeholders such as %1 are passed.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf != nullptr) ::LocalFree(buf);
  // Makes the message fit after a context: "Access is denied." with its line end becomes "access
  // is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  ErrorKind kind = ErrorKind::Other;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      kind = ErrorKind::NotFound;
      break;
    case ERROR_ACCESS_DENIED:
      kind = ErrorKind::Permission;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      kind = ErrorKind::Exists;
      break;
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
      kind = ErrorKind::Timeout;
      break;
    default:
      break;
  }
  if (context.empty()) return Error(text, kind);
  return Error(fmt::format("{}: {}", context, text), kind);
}

}  // namespace qova::platform::win
