// Reading entries out of an archive with libarchive, for every unpacker of
// the program (backups, application packages): the reader's lifetime, the
// text of its failures and the name of each entry. What an entry may
// become on disk is the caller's own rule.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct archive;
struct archive_entry;

namespace qova::backup {

struct ArchiveReaderFree {
  void operator()(archive* a) const;
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReaderFree>;

// A new reader with no format enabled yet.
// Errors: "read archive: libarchive could not be initialised".
Result<ArchiveReader> newArchiveReader();

// libarchive's text of the reader's last failure ("archive read failed"
// where it has none).
std::unexpected<Error> archiveFailure(archive* a);

// One entry header; `entry` is null at the end of the archive.
struct ArchiveHeader {
  archive_entry* entry = nullptr;
  std::string name;  // as recorded, in UTF-8 where the archive says which
};

// Reads the next header. Errors: libarchive's, or "<kind> entry with an
// unreadable name" (Invalid).
Result<ArchiveHeader> nextHeader(archive* a, std::string_view kind);

}  // namespace qova::backup
