/*
 * Decides whether the open package may be installed and ties its payloads to that decision.
 * check_package_signature loads the device's keys, rebuilds the header and tables from memory and
 * hands them, with the descriptor, to pkgsig::check_package. A good verdict stores the signed
 * payload regions, and check_signed_payload compares bytes read later against them. The state is
 * global to the one open package, so the check must follow the open, and forget_package_signature
 * ends it.
 */
#include "installer/package/package_signature.h"

#include <exception>
#include <span>
#include <string>
#include <vector>

#include "installer/package/delta_package.h"
#include "installer/package/signature.h"
#include "installer/util/fota_log.h"

namespace {

// The payloads' signed digests while a signed package is open; none when the
// device asks for no signature.
bool g_in_force = false;
// Stays set after a refusal, even if a later payload matches, until forget_package_signature
// clears it.
bool g_refused = false;
std::vector<pkgsig::Region> g_payloads;

// The header and tables as the reader holds them, in file order.
std::vector<uint8_t> held_tables(const delta_info &info) {
  const uint8_t *head = reinterpret_cast<const uint8_t *>(info.head);
  std::vector<uint8_t> prefix(head, head + kDeltaHeadSize);
  // The pointer decides, not the count: a header naming 50 partitions has a null table and adds no
  // bytes here.
  if (info.partitions != nullptr)
    prefix.insert(prefix.end(), info.partitions,
                  info.partitions + info.head->partition_num * partition_record_size(info.head->delta_version));
  if (info.extras != nullptr) {
    const uint8_t *extras = reinterpret_cast<const uint8_t *>(info.extras);
    prefix.insert(prefix.end(), extras, extras + info.head->extra_num * kExtraRecordSize);
  }
  return prefix;
}

}  // namespace

bool package_payload_refused() { return g_refused; }

void forget_package_signature() {
  g_in_force = false;
  g_refused = false;
  g_payloads.clear();
}

int check_package_signature() {
  // Clears the previous package's regions first, so that no early return leaves them in force.
  forget_package_signature();
  pkgsig::KeyFolder folder = pkgsig::load_key_folder(kPackageKeyFolder);
  // Each problem once: it counts as a key that matches nothing.
  for (const std::string &problem : folder.problems) fota_log("package key %s, not used\n", problem.c_str());
  if (!folder.exists) return 0;
  if (!folder.required()) {
    fota_log("package key folder %s holds no key file, signatures are not checked\n", kPackageKeyFolder);
    return 0;
  }
  const delta_info *info = get_delta_info();
  if (info == nullptr || info->head == nullptr) {
    fota_log("package signature: no package open\n");
    return -1;
  }
  std::vector<uint8_t> prefix = held_tables(*info);
  pkgsig::Check check;
  // An exception counts as a failed check, and nothing is put in force.
  try {
    check = pkgsig::check_package(info->fd, static_cast<uint64_t>(info->file_size), prefix, folder.keys);
  } catch (const std::exception &e) {
    fota_log("package signature: %s\n", e.what());
    return -1;
  }
  for (const std::string &line : check.signatures) fota_log("package signature %s\n", line.c_str());
  if (check.verdict == pkgsig::Verdict::ok) {
    g_payloads = std::move(check.payloads);
    g_in_force = true;
    fota_log("package signature good\n");
    return 0;
  }
  if (check.detail.empty())
    fota_log("package signature check failed: %s\n", pkgsig::verdict_text(check.verdict));
  else
    fota_log("package signature check failed: %s: %s\n", pkgsig::verdict_text(check.verdict), check.detail.c_str());
  return -1;
}

int check_signed_payload(const char *name, uint32_t offset, std::span<const uint8_t> bytes) {
  if (!g_in_force) return 0;
  for (const pkgsig::Region &r : g_payloads) {
    // Offset and length must both match; name serves only the log. Bytes cut short at a signed
    // offset do not match that region.
    if (r.offset != offset || r.len != bytes.size()) continue;
    pkgsig::Digest read = pkgsig::payload_digest(bytes);
    if (sodium_memcmp(read.data(), r.digest.data(), read.size()) == 0) return 0;
    fota_log("payload %s changed since the signature check, not used\n", name);
    g_refused = true;
    return -1;
  }
  // Reached when no region fits, which is refused just like changed content.
  fota_log("payload %s is not one the signature covers, not used\n", name);
  g_refused = true;
  return -1;
}
