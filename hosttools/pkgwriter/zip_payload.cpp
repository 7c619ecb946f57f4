/*
 * Builds zip archives in memory with libzip and returns their bytes. Both public functions wrap
 * their input in Member views and hand them to zip_members, which adds the entries, closes the
 * archive and reads the buffer back. Time stamp, mode and compression level are fixed, so they
 * bring nothing of the host into the result. Failures end in std::runtime_error.
 */
#include "hosttools/pkgwriter/zip_payload.h"

#include <zip.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace pkgwriter {

namespace {

[[noreturn]] void fail(const std::string &what, zip_error_t *error) {
  std::string text = what + ": " + (error != nullptr ? zip_error_strerror(error) : "unknown error");
  throw std::runtime_error(text);
}

// Zip stores local time; this value is 2000-01-01 00:00:00 in every time zone.
time_t fixed_stamp() {
  // tm_year counts from 1900 and tm_mon stays 0 for January, so this is the first day of 2000 in
  // local time.
  std::tm tm{};
  tm.tm_year = 100;
  tm.tm_mday = 1;
  tm.tm_isdst = 0;
  return std::mktime(&tm);
}

}  // namespace

namespace {

// Borrows the caller's name and bytes. They must stay alive until zip_close, which is when libzip
// reads the content.
struct Member {
  const std::string &name;
  std::span<const uint8_t> content;
};

Bytes zip_members(const std::vector<Member> &members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *archive_source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (archive_source == nullptr) fail("cannot create zip buffer", &error);
  zip_t *archive = zip_open_from_source(archive_source, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(archive_source);
    fail("cannot open zip buffer", &error);
  }
  // Keep the buffer alive after zip_close so its bytes can be read back.
  zip_source_keep(archive_source);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keeper(archive_source, zip_source_free);

  const time_t stamp = fixed_stamp();
  for (const Member &m : members) {
    // The last argument 0 tells libzip not to free the data, which belongs to the caller.
    zip_source_t *file_source = zip_source_buffer(archive, m.content.data(), m.content.size(), 0);
    if (file_source == nullptr) {
      zip_discard(archive);
      throw std::runtime_error("cannot add zip entry " + m.name);
    }
    // Names are bytes from a file tree: ASCII and UTF-8 are marked as such, others kept raw.
    zip_int64_t index = zip_file_add(archive, m.name.c_str(), file_source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      // zip_file_add takes the source over only on success, so it is freed here.
      zip_source_free(file_source);
      // The message belongs to the archive and must be copied before zip_discard releases it.
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      throw std::runtime_error("cannot add zip entry " + m.name + ": " + text);
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 9) != 0 || zip_file_set_mtime(archive, i, stamp, 0) != 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      throw std::runtime_error("cannot set zip entry attributes: " + text);
    }
  }
  // Compression and writing happen here. A failed close leaves the archive open, hence the
  // discard.
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error("cannot finish zip archive: " + text);
  }

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(archive_source, &st) != 0 || zip_source_open(archive_source) != 0)
    fail("cannot read zip buffer", zip_source_error(archive_source));
  Bytes out(st.size);
  zip_int64_t n = zip_source_read(archive_source, out.data(), out.size());
  zip_source_close(archive_source);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) throw std::runtime_error("short read of zip buffer");
  return out;
}

}  // namespace

Bytes zip_single_file(const std::string &name, std::span<const uint8_t> content) {
  return zip_members({{name, content}});
}

Bytes zip_files(const std::vector<ZipEntry> &entries) {
  std::vector<Member> members;
  members.reserve(entries.size());
  for (const ZipEntry &e : entries) members.push_back({e.name, e.content});
  return zip_members(members);
}

}  // namespace pkgwriter
