/*
 * Turns lists of plain entry records into gzip-compressed tar files and back, calling libarchive
 * directly. The writer copies names and link targets into the headers as they are, so a test can
 * store paths that lead out of the target. The reader returns the entries in archive order with
 * their content, and a small helper reduces such a list to its names for comparison. Both
 * directions first set the character locale, which applies to the whole process.
 */
#include "archive_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <gtest/gtest.h>

namespace qova::backup::testing {

void writeRaw(const std::filesystem::path& path, const std::vector<RawEntry>& entries) {
  setlocale(LC_CTYPE, "C.UTF-8");
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_mtime(entry, e.mtime, 0);
    archive_entry_set_uid(entry, e.uid);
    archive_entry_set_gid(entry, e.gid);
    // Left unset when empty, so that the header carries no name at all; the reader likewise leaves
    // the field empty when libarchive returns none.
    if (!e.uname.empty()) archive_entry_set_uname(entry, e.uname.c_str());
    if (!e.gname.empty()) archive_entry_set_gname(entry, e.gname.c_str());
    switch (e.kind) {
      case Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A tar header comes before the content and states its length, so the size must be known
        // when the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case Kind::Hardlink:
        // A hard link has no file type of its own in libarchive: it is a regular entry with a link
        // target, and here it gets neither size nor content.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Kind::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::vector<RawEntry> readRaw(const std::filesystem::path& path) {
  // As the program does at start: libarchive needs it for non-ASCII names.
  setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<RawEntry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 64 * 1024), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    RawEntry e;
    e.name = archive_entry_pathname(entry);
    e.perm = archive_entry_perm(entry);
    e.mtime = archive_entry_mtime(entry);
    e.uid = archive_entry_uid(entry);
    e.gid = archive_entry_gid(entry);
    if (const char* u = archive_entry_uname(entry)) e.uname = u;
    if (const char* g = archive_entry_gname(entry)) e.gname = g;
    mode_t type = archive_entry_filetype(entry);
    // Only folders and symbolic links are told apart here. A hard link comes back as a File, and
    // link targets are not read.
    e.kind = type == AE_IFDIR ? Kind::Dir : type == AE_IFLNK ? Kind::Symlink : Kind::File;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(e));
  }
  archive_read_free(a);
  return out;
}

std::vector<std::string> names(const std::vector<RawEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

}  // namespace qova::backup::testing
