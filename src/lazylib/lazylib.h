// Shared libraries opened on first use. libcurl and libarchive, with the
// dozens of libraries they pull in, cost every process of this program its
// start-up time and memory although only downloads, uploads and archives
// need them. This package defines their functions itself; each forwards to
// the real library, opened (dlopen) by its Debian soname the first time any
// of its functions is called. When the library cannot be opened the
// functions answer as the library does for a failure (a null handle, an
// error code), and the error texts name the cause.
#pragma once

#include <string>

namespace qova::lazylib {

// The sonames of Debian's packages (libcurl4, libarchive13).
inline constexpr const char* kCurl = "libcurl.so.4";
inline constexpr const char* kArchive = "libarchive.so.13";

// The library's function `name`, opening the library on first use; null
// when the library or the function is missing. Thread-safe.
void* symbol(const char* soname, const char* name);

// Why the library could not be opened, as a line for an error message
// ("libcurl.so.4 could not be loaded: ..."); empty when it is loaded.
std::string loadError(const char* soname);

// Whether the library has been opened in this process (for tests and the
// start-up figures).
bool loaded(const char* soname);

}  // namespace qova::lazylib
