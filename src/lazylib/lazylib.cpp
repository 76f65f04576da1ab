#include "lazylib/lazylib.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

namespace qova::lazylib {
namespace {

struct Library {
  void* handle = nullptr;
  std::string error;
};

std::mutex& libsMu() {
  static std::mutex mu;
  return mu;
}

// One entry per soname, opened once; the handles stay open for the life of
// the process (the forwarding functions keep pointers into them).
Library& open(const char* soname) {
  static std::map<std::string, Library> libs;
  auto [it, inserted] = libs.try_emplace(soname);
  if (inserted) {
    it->second.handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (it->second.handle == nullptr) {
      const char* why = ::dlerror();
      it->second.error = std::string(soname) + " could not be loaded: " + (why != nullptr ? why : "unknown error");
    }
  }
  return it->second;
}

}  // namespace

void* symbol(const char* soname, const char* name) {
  std::lock_guard lock(libsMu());
  Library& lib = open(soname);
  if (lib.handle == nullptr) return nullptr;
  return ::dlsym(lib.handle, name);
}

std::string loadError(const char* soname) {
  std::lock_guard lock(libsMu());
  return open(soname).error;
}

bool loaded(const char* soname) {
  std::lock_guard lock(libsMu());
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}

}  // namespace qova::lazylib
