// Takes one partition's payload out of an unsigned delta package, or puts
// another in its place with every digest made to hold again: the record's
// length and the offsets after it, a file list's payload size and digest, and
// the package digest. The torture's damaged payloads then get past every check
// but the ones of what they carry.
//
//   repack_package get PACKAGE NAME > PAYLOAD
//   repack_package put PACKAGE NAME PAYLOAD OUT
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "hosttools/pkgwriter/package_writer.h"
#include "installer/package/delta_format.h"
#include "installer/package/signature.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

int fail(const std::string &message) {
  std::cerr << "repack_package: " << message << "\n";
  return 2;
}

template <class T>
T *at(Bytes &b, size_t offset) {
  return reinterpret_cast<T *>(b.data() + offset);
}

std::string name_of(const char (&field)[32]) { return std::string(field, strnlen(field, sizeof field)); }

}  // namespace

int main(int argc, char **argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (!((cmd == "get" && argc == 4) || (cmd == "put" && argc == 6)))
    return fail("usage: repack_package get PACKAGE NAME | put PACKAGE NAME PAYLOAD OUT");
  Bytes pkg = testsupport::read_bytes(argv[2]);
  const std::string name = argv[3];
  if (pkg.size() < kDeltaHeadSize || std::memcmp(pkg.data(), kDeltaMagic, sizeof kDeltaMagic) != 0)
    return fail(std::string(argv[2]) + " is no delta package");
  auto *head = at<delta_head_info>(pkg, 0);
  const uint32_t stride = partition_record_size(head->delta_version);
  const size_t extras_at = kDeltaHeadSize + head->partition_num * stride;
  if (extras_at + head->extra_num * kExtraRecordSize > pkg.size()) return fail("record tables past the end");

  // Where every record's offset field is (positions: the bytes move), and the
  // record named.
  std::vector<size_t> offsets;
  partition_head_info *target = nullptr;
  for (uint32_t i = 0; i < head->partition_num; ++i) {
    auto *r = at<partition_head_info>(pkg, kDeltaHeadSize + i * stride);
    offsets.push_back(kDeltaHeadSize + i * stride + offsetof(partition_head_info, offset));
    if (name_of(r->name) == name) target = r;
  }
  for (uint32_t i = 0; i < head->extra_num; ++i) {
    auto *e = at<extra_info>(pkg, extras_at + i * kExtraRecordSize);
    // A signature would vouch for the old payload: the torture uses unsigned packages.
    if (pkgsig::is_section_name(name_of(e->name))) return fail(std::string(argv[2]) + " is signed");
    offsets.push_back(extras_at + i * kExtraRecordSize + offsetof(extra_info, offset));
  }
  if (target == nullptr) return fail("no partition " + name + " in " + argv[2]);
  const uint32_t len = target->len, offset = target->offset;
  if (static_cast<size_t>(offset) + len > pkg.size()) return fail("payload past the end");

  if (cmd == "get") {
    std::fwrite(pkg.data() + offset, 1, len, stdout);
    return 0;
  }
  const Bytes payload = testsupport::read_bytes(argv[4]);
  const char hash_type = head->hash_type;
  const size_t target_at = reinterpret_cast<uint8_t *>(target) - pkg.data();
  pkg.erase(pkg.begin() + offset, pkg.begin() + offset + len);
  pkg.insert(pkg.begin() + offset, payload.begin(), payload.end());
  head = at<delta_head_info>(pkg, 0);
  target = at<partition_head_info>(pkg, target_at);
  const int64_t delta = static_cast<int64_t>(payload.size()) - len;
  // The fields themselves did not move: they lie in the tables, before the payloads.
  for (size_t field : offsets) {
    uint32_t *o = at<uint32_t>(pkg, field);
    if (*o > offset) *o = static_cast<uint32_t>(*o + delta);
  }
  target->len = static_cast<uint32_t>(payload.size());
  // A file list's record holds the size and digest of its payload.
  if (target->upgrade_type == 8) {
    target->size_dst = static_cast<uint32_t>(payload.size());
    const Bytes d = pkgwriter::digest(hash_type, payload);
    unsigned char *dst = head->delta_version == '2' ? reinterpret_cast<partition_info_md5 *>(target)->dst_md5
                                                    : reinterpret_cast<partition_info_sha *>(target)->dst_hash;
    std::memset(dst, 0, head->delta_version == '2' ? 16 : 64);
    std::memcpy(dst, d.data(), d.size());
  }
  const Bytes sum = pkgwriter::digest(hash_type, std::span(pkg).subspan(kDeltaHeadSize));
  std::memset(head->hash, 0, sizeof head->hash);
  std::memcpy(head->hash, sum.data(), sum.size());
  testsupport::write_bytes(argv[5], pkg);
  return 0;
}
