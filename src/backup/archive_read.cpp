/*
 * Wraps libarchive's reader so that it is freed with its owner and its return codes become
 * results. A caller creates a reader, enables formats and opens it, then asks for headers until
 * one has a null entry.
 */
#include "backup/archive_read.h"

#include <archive.h>
#include <archive_entry.h>

namespace qova::backup {

void ArchiveReaderFree::operator()(archive* a) const { archive_read_free(a); }

Result<ArchiveReader> newArchiveReader() {
  ArchiveReader reader(archive_read_new());
  if (!reader) return fail("read archive: libarchive could not be initialised");
  return reader;
}

std::unexpected<Error> archiveFailure(archive* a) {
  const char* why = archive_error_string(a);
  return fail("{}", why != nullptr ? why : "archive read failed");
}

Result<ArchiveHeader> nextHeader(archive* a, std::string_view kind) {
  ArchiveHeader out;
  int rc = archive_read_next_header(a, &out.entry);
  if (rc == ARCHIVE_EOF) return ArchiveHeader{};
  // Warnings pass, since the entry is still usable; only codes below ARCHIVE_WARN fail. The entry
  // belongs to the reader and is reused by the next header call.
  if (rc < ARCHIVE_WARN) return archiveFailure(a);
  const char* raw = archive_entry_pathname_utf8(out.entry);
  if (raw == nullptr) raw = archive_entry_pathname(out.entry);
  if (raw == nullptr) return fail(ErrorKind::Invalid, "{} entry with an unreadable name", kind);
  out.name = raw;
  return out;
}

}  // namespace qova::backup
