#include "installer/util/zip_path.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "installer/util/fota_log.h"
#include "installer/util/pelk_file.h"
#include "installer/util/shell_cmd.h"

namespace {

constexpr const char *kDataBackupName = "ulo_fota_data_backup";
constexpr const char *kFileListName = "filelist";
constexpr uint32_t kRootBytes = 256;
constexpr size_t kListingBytes = 256;
constexpr size_t kPathBytes = 1024;

void clear(char *buf, uint32_t size) {
  if (buf != nullptr) std::memset(buf, 0, size);
}

// "<unzip root of name>/<leaf>" for the two builders under the unzip root.
int unzip_root_child(const char *op, const char *name, const char *leaf, char *buf, uint32_t size) {
  clear(buf, size);
  if (buf == nullptr || leaf == nullptr) return -1;
  char root[kRootBytes] = {};
  if (get_fs_unzip_root_path(name, root, sizeof root) != 0) return -1;
  if (size < std::strlen(root) + std::strlen(leaf) + 2) {
    fota_log_as(op, "Buf is too short, len:%d\n", static_cast<int>(size));
    return -1;
  }
  std::snprintf(buf, size, "%s/%s", root, leaf);
  return 0;
}

}  // namespace

// Names come from the package: one that is not a single path component would
// put the file or folder outside /tmp/.
static bool one_component(const char *name) {
  return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

int get_fs_zip_file_path(const char *name, char *buf, uint32_t size) {
  clear(buf, size);
  if (name == nullptr || buf == nullptr || !one_component(name)) return -1;
  if (size < std::strlen(kZipTmpDir) + std::strlen(name) + 5) return -1;
  std::snprintf(buf, size, "%s%s.zip", kZipTmpDir, name);
  return 0;
}

int get_data_backup_file_path(char *buf, uint32_t size) {
  clear(buf, size);
  if (buf == nullptr) return -1;
  const char *dir = get_upgrade_temp_path();
  if (size < std::strlen(dir) + std::strlen(kDataBackupName) + 1) return -1;
  std::snprintf(buf, size, "%s%s", dir, kDataBackupName);
  return 0;
}

int get_fs_unzip_root_path(const char *name, char *buf, uint32_t size) {
  clear(buf, size);
  if (name == nullptr || buf == nullptr || !one_component(name)) return -1;
  if (size < std::strlen(kZipTmpDir) + std::strlen(name) + 1) {
    fota_log("Buf is too short, len:%d\n", static_cast<int>(size));
    return -1;
  }
  std::snprintf(buf, size, "%s%s", kZipTmpDir, name);
  return 0;
}

int get_fs_filelist_file_path(const char *name, char *buf, uint32_t size) {
  return unzip_root_child(__func__, name, kFileListName, buf, size);
}

int get_fs_patch_file_path(const char *name, const char *patch, char *buf, uint32_t size) {
  if (has_parent_component(patch)) {
    clear(buf, size);
    fota_log("Patch name %s leaves the unzip folder\n", patch);
    return -1;
  }
  return unzip_root_child(__func__, name, patch, buf, size);
}

bool has_parent_component(const char *path) {
  if (path == nullptr) return false;
  for (const char *p = path; *p != '\0';) {
    const char *end = std::strchr(p, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

int decompress_zip_file(const char *zip, const char *name) {
  char root[kPathBytes] = {};
  if (get_fs_unzip_root_path(name, root, sizeof root) != 0) {
    fota_log("unzip partion:%s fail!\n", name != nullptr ? name : "(null)");
    return -1;
  }
  if (unzip_file_to_directory(kCompressZipFs, zip, root) != 0) {
    fota_log("unzip file %s to %s fail!\n", zip != nullptr ? zip : "(null)", root);
    return -1;
  }
  return 0;
}

int decompress_zipped_file_to_memory(const char *zip, data_buffer *buf) {
  if (PELK_DeleteFolder(nullptr, kUnzipTmpDir) != 0) {
    fota_log("Delete dir %s fail!\n", kUnzipTmpDir);
    return -1;
  }
  if (unzip_file_to_directory(kCompressZipFile, zip, kUnzipTmpDir) != 0) {
    fota_log("unzip file %s to %s fail!\n", zip != nullptr ? zip : "(null)", kUnzipTmpDir);
    return -1;
  }
  // A failing unzip shows here as an empty listing (or a failing ls).
  char listing[kListingBytes] = {};
  if (get_directory_file_name(kUnzipTmpDir, listing, sizeof listing - 1) != 0) {
    fota_log("get decompress file name error!\n");
    return -1;
  }
  // The archive holds one file: the first line of the listing.
  char *end = std::strchr(listing, '\n');
  if (end != nullptr) *end = '\0';

  char path[kPathBytes] = {};
  std::snprintf(path, sizeof path, "%s%s", kUnzipTmpDir, listing);
  // read_content_from_file creates a missing file and reads it as empty; a
  // listed name that is not the extracted file (a name ls cannot print as is)
  // must fail instead of passing for an empty payload. A link is not followed.
  struct stat st {};
  if (listing[0] == '\0' || lstat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
      read_content_from_file(path, buf) != 0) {
    fota_log("read content from file %s fail!\n", path);
    return -1;
  }
  return 0;
}
