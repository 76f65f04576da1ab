// libarchive's functions that this program calls, forwarded to the library
// opened on first use (see lazylib.h).
#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "lazylib/lazylib.h"

namespace {

// Each function defined here carries libarchive's own name and signature, so callers use the
// library's header as usual and the call is passed on to the real function. On its first call a
// function asks archiveFn for the address, which comes from lazylib::symbol, and keeps it in a
// local static; later calls go straight through that pointer. A null address is kept too, so a
// function not found the first time gives its failure value until the process ends.
// archive_error_string stands apart from the macro because its failure answer is a text worked out
// at run time.
template <typename Fn>
Fn archiveFn(const char* name) {
  // The cast is unchecked, so Fn has to be the function's exact type; callers take it with
  // decltype from libarchive's header rather than spelling it out.
  return reinterpret_cast<Fn>(qova::lazylib::symbol(qova::lazylib::kArchive, name));
}

// Defines `name` with its declared signature: the library's function when
// it is there, else `failure` (ARCHIVE_FATAL, a null pointer, or nothing).
#define QOVA_ARCHIVE_FN(ret, name, params, args, failure)       \
  ret name params {                                             \
    static const auto fn = archiveFn<decltype(&::name)>(#name); \
    if (fn == nullptr) return failure;                          \
    return fn args;                                             \
  }

}  // namespace

extern "C" {

// The arguments stand in parentheses so that their commas stay inside one macro parameter: (a,
// buf, n) turns "fn args" into fn(a, buf, n). The failure value must fit the return type and be
// read by callers as a failure where the type allows it: archive_read_data gives the negative
// ARCHIVE_FATAL, since 0 would mean the end of the data. Functions returning nothing pass void(),
// which keeps "return failure;" valid.
QOVA_ARCHIVE_FN(struct archive*, archive_read_new, (void), (), nullptr)
QOVA_ARCHIVE_FN(struct archive*, archive_write_new, (void), (), nullptr)
QOVA_ARCHIVE_FN(int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_write_free, (struct archive * a), (a), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_write_close, (struct archive * a), (a), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_read_support_filter_gzip, (struct archive * a), (a), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_read_support_format_tar, (struct archive * a), (a), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_read_support_format_zip, (struct archive * a), (a), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_write_add_filter_gzip, (struct archive * a), (a), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_write_set_format_pax_restricted, (struct archive * a), (a), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_write_set_bytes_in_last_block, (struct archive * a, int bytes), (a, bytes), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_read_open_fd, (struct archive * a, int fd, size_t block), (a, fd, block), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_read_open_filename, (struct archive * a, const char* file, size_t block), (a, file, block),
                ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_write_open_fd, (struct archive * a, int fd), (a, fd), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_read_next_header, (struct archive * a, struct archive_entry** e), (a, e), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_write_header, (struct archive * a, struct archive_entry* e), (a, e), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(la_ssize_t, archive_read_data, (struct archive * a, void* buf, size_t n), (a, buf, n), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(la_ssize_t, archive_write_data, (struct archive * a, const void* buf, size_t n), (a, buf, n),
                ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(int, archive_read_data_block, (struct archive * a, const void** buf, size_t* size, la_int64_t* offset),
                (a, buf, size, offset), ARCHIVE_FATAL)
QOVA_ARCHIVE_FN(struct archive_entry*, archive_entry_new, (void), (), nullptr)
QOVA_ARCHIVE_FN(void, archive_entry_free, (struct archive_entry * e), (e), void())
QOVA_ARCHIVE_FN(la_int64_t, archive_entry_size, (struct archive_entry * e), (e), 0)
QOVA_ARCHIVE_FN(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)
QOVA_ARCHIVE_FN(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e), 0)
QOVA_ARCHIVE_FN(const char*, archive_entry_hardlink, (struct archive_entry * e), (e), nullptr)
QOVA_ARCHIVE_FN(const char*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)
QOVA_ARCHIVE_FN(const char*, archive_entry_pathname_utf8, (struct archive_entry * e), (e), nullptr)
QOVA_ARCHIVE_FN(void, archive_entry_set_filetype, (struct archive_entry * e, unsigned int t), (e, t), void())
QOVA_ARCHIVE_FN(void, archive_entry_set_mtime, (struct archive_entry * e, time_t s, long ns), (e, s, ns), void())
QOVA_ARCHIVE_FN(void, archive_entry_set_pathname_utf8, (struct archive_entry * e, const char* p), (e, p), void())
QOVA_ARCHIVE_FN(void, archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T m), (e, m), void())
QOVA_ARCHIVE_FN(void, archive_entry_set_size, (struct archive_entry * e, la_int64_t n), (e, n), void())
QOVA_ARCHIVE_FN(void, archive_entry_set_uid, (struct archive_entry * e, la_int64_t id), (e, id), void())
QOVA_ARCHIVE_FN(void, archive_entry_set_gid, (struct archive_entry * e, la_int64_t id), (e, id), void())
QOVA_ARCHIVE_FN(void, archive_entry_set_uname_utf8, (struct archive_entry * e, const char* n), (e, n), void())
QOVA_ARCHIVE_FN(void, archive_entry_set_gname_utf8, (struct archive_entry * e, const char* n), (e, n), void())
QOVA_ARCHIVE_FN(const char*, archive_entry_uname_utf8, (struct archive_entry * e), (e), nullptr)
QOVA_ARCHIVE_FN(const char*, archive_entry_gname_utf8, (struct archive_entry * e), (e), nullptr)

const char* archive_error_string(struct archive* a) {
  static const auto kFn = archiveFn<decltype(&::archive_error_string)>("archive_error_string");
  // The library reads its message out of the handle, so a null one, as archive_read_new gives when
  // loading failed, must not reach it.
  if (kFn != nullptr && a != nullptr) return kFn(a);
  // Static because the caller gets a bare pointer into this string, which has to outlive the call.
  static const std::string kWhy = qova::lazylib::loadError(qova::lazylib::kArchive);
  // The text is empty when the library did open, for example after a null handle with another
  // cause; callers then get null and must check before using it as a string.
  return kWhy.empty() ? nullptr : kWhy.c_str();
}

}  // extern "C"
