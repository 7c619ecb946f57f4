/*
 * Gates installation on the package's signature. The public keys come from the device's key
 * folder; with no key file there, the answer is 0 before the package is even looked at. Otherwise
 * the open package's descriptor, size and extra records go to pkgsig::check_package, whose verdict
 * is logged and reduced to 0 or -1.
 */
#include "installer/package/package_signature.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "installer/package/delta_package.h"
#include "installer/package/signature.h"
#include "installer/util/fota_log.h"
#include "common/unique_fd.h"

namespace {

// The key files of the folder: their count, and the keys that parse. A file
// that does not parse still counts: a damaged key must not turn the check off.
size_t load_keys(std::vector<pkgsig::PublicKey> &keys) {
  UniqueDir dir(opendir(kPackageKeyFolder));
  if (!dir) return 0;
  size_t files = 0;
  while (const dirent *entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    // The name needs at least one character before the suffix, so a file called just ".pub" is not
    // counted.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".pub") != 0) continue;
    std::string path = std::string(kPackageKeyFolder) + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++files;
    // A key file is one line; anything longer is not a key.
    char text[256] = {};
    size_t got = 0;
    // A file that cannot be opened leaves got at 0; the empty text then fails to parse, so the
    // file is counted and logged like a damaged key.
    if (std::FILE *f = std::fopen(path.c_str(), "r")) {
      got = std::fread(text, 1, sizeof text - 1, f);
      std::fclose(f);
    }
    pkgsig::PublicKey key{};
    if (pkgsig::parse_public_key(std::string_view(text, got), key))
      keys.push_back(key);
    else
      fota_log("package key %s unreadable, not used\n", path.c_str());
  }
  return files;
}

}  // namespace

int check_package_signature() {
  std::vector<pkgsig::PublicKey> keys;
  // The count decides, not the vector: with one damaged key file, keys stays empty but the check
  // still runs, and without keys it cannot end in Verdict::ok.
  if (load_keys(keys) == 0) return 0;
  const delta_info *info = get_delta_info();
  if (info == nullptr) {
    fota_log("package signature: no package open\n");
    return -1;
  }
  std::span<const extra_info> extras;
  if (info->extras != nullptr) extras = std::span(info->extras, info->head->extra_num);
  pkgsig::Check check;
  // Buffers and strings are allocated in the check; an exception such as std::bad_alloc must
  // become a refusal and not leave this function.
  try {
    check = pkgsig::check_package(info->fd, static_cast<uint64_t>(info->file_size), extras, keys);
  } catch (const std::exception &e) {
    fota_log("package signature: %s\n", e.what());
    return -1;
  }
  for (const std::string &line : check.signatures) fota_log("package signature %s\n", line.c_str());
  if (check.verdict == pkgsig::Verdict::ok) {
    fota_log("package signature good\n");
    return 0;
  }
  if (check.detail.empty())
    fota_log("package signature check failed: %s\n", pkgsig::verdict_text(check.verdict));
  else
    fota_log("package signature check failed: %s: %s\n", pkgsig::verdict_text(check.verdict), check.detail.c_str());
  return -1;
}
