// libarchive needs a UTF-8 character type for non-ASCII entry names (in the
// "C" locale it fails on them). The program sets one at start; this guard
// makes a thread that packs or unpacks safe even when it did not, and only
// for that thread.
#pragma once

namespace qova::platform {

class Utf8CType {
 public:
  Utf8CType();
  ~Utf8CType();
  Utf8CType(const Utf8CType&) = delete;
  Utf8CType& operator=(const Utf8CType&) = delete;

 private:
  void* loc_ = nullptr;  // this thread's UTF-8 locale, when one was made
  void* old_ = nullptr;  // the locale to return to
};

}  // namespace qova::platform
