// Writes the archives the device tests extract: util_test_zipmaker OUTDIR.
// Host only (libzip); the names and contents come from zip_samples.h.
#include <zip.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/zip_samples.h"

namespace {

struct Item {
  std::string name;  // a name ending in "/" is a folder
  std::string data;
  bool store = false;
};

bool write_zip(const std::string &path, const std::vector<Item> &items) {
  int err = 0;
  zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    std::fprintf(stderr, "cannot create %s (libzip error %d)\n", path.c_str(), err);
    return false;
  }
  for (const Item &item : items) {
    zip_int64_t idx;
    if (!item.name.empty() && item.name.back() == '/') {
      idx = zip_dir_add(za, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The source refers to item.data, which outlives zip_close.
      zip_source_t *src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
      idx = src != nullptr ? zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      if (idx < 0) zip_source_free(src);
      if (idx >= 0) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                                             item.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    // A fixed time stamp keeps the archives the same from build to build.
    if (idx < 0 || zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), 1700000000, 0) != 0) {
      std::fprintf(stderr, "%s: cannot add %s: %s\n", path.c_str(), item.name.c_str(), zip_strerror(za));
      zip_discard(za);
      return false;
    }
  }
  if (zip_close(za) != 0) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), zip_strerror(za));
    zip_discard(za);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  using namespace testsupport;
  const std::string out = argv[1];
  const ZipEntry one = one_zip_entry(), other = other_zip_entry(), stored = stored_zip_entry(),
                 empty = empty_zip_entry();
  bool ok = write_zip(out + "/one.zip", {{one.name, one.data}}) &&
            write_zip(out + "/other.zip", {{other.name, other.data}}) &&
            write_zip(out + "/stored.zip", {{stored.name, stored.data, true}}) &&
            write_zip(out + "/empty.zip", {{empty.name, empty.data}}) &&
            // A name that a listing cannot show as one line.
            write_zip(out + "/newline.zip", {{"bad\nname.bin", "data"}}) &&
            // A file-system payload and a later one over the same paths.
            write_zip(out + "/tree.zip", {{"dir/", ""},
                                          {"dir/sub/", ""},
                                          {"filelist", "A:dir/sub/a.p\n"},
                                          {"dir/sub/a.p", pattern(1000, 1)},
                                          {"dir/b.p", "old-b"},
                                          {"top.txt", "v1"}}) &&
            write_zip(out + "/tree2.zip", {{"dir/", ""},
                                           {"filelist", "M:dir/b.p\n"},
                                           {"dir/b.p", "new-b, longer than before"},
                                           {"top.txt", "v2"}});
  return ok ? 0 : 1;
}
