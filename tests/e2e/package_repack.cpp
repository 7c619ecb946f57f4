/*
 * Swaps or reads one partition's payload inside an unsigned delta package held in memory. Both
 * entry points go through read_tables, which checks the head, the record tables and the payload's
 * range before its positions are used. put_payload splices the new bytes in, shifts the offsets
 * behind them, then redoes the digests from the inside out, the package digest last.
 */
#include "tests/e2e/package_repack.h"

#include <cstddef>
#include <cstring>
#include <span>

#include "hosttools/pkgwriter/package_writer.h"
#include "installer/package/delta_format.h"
#include "installer/package/signature.h"

namespace repack {

namespace {

// Makes no bounds check, so the caller must know that offset plus T fits. The pointer dies as soon
// as the vector reallocates.
template <class T>
T *at(Bytes &b, size_t offset) {
  return reinterpret_cast<T *>(b.data() + offset);
}

// A name that fills all 32 bytes has no terminating NUL; strnlen stops at the field's end.
std::string name_of(const char (&field)[32]) { return std::string(field, strnlen(field, sizeof field)); }

// Where every record's offset field is (positions: the bytes move), and the
// position of the record named.
struct Tables {
  std::vector<size_t> offsets;
  size_t target = 0;
};

Tables read_tables(Bytes &pkg, const std::string &name) {
  if (pkg.size() < kDeltaHeadSize || std::memcmp(pkg.data(), kDeltaMagic, sizeof kDeltaMagic) != 0)
    throw RepackError("no delta package");
  auto *head = at<delta_head_info>(pkg, 0);
  const uint32_t stride = partition_record_size(head->delta_version);
  // The extra records follow straight after the partition records, whose size depends on the delta
  // version. The size_t operands keep the product from wrapping at 32 bits.
  const size_t extras_at = kDeltaHeadSize + size_t{head->partition_num} * stride;
  if (extras_at + size_t{head->extra_num} * kExtraRecordSize > pkg.size()) throw RepackError("record tables past the end");
  Tables t;
  for (uint32_t i = 0; i < head->partition_num; ++i) {
    const size_t record = kDeltaHeadSize + size_t{i} * stride;
    t.offsets.push_back(record + offsetof(partition_head_info, offset));
    if (name_of(at<partition_head_info>(pkg, record)->name) == name) t.target = record;
  }
  for (uint32_t i = 0; i < head->extra_num; ++i) {
    const size_t record = extras_at + size_t{i} * kExtraRecordSize;
    // A signature would vouch for the old payload: only unsigned packages.
    if (pkgsig::is_section_name(name_of(at<extra_info>(pkg, record)->name))) throw RepackError("a signed package");
    t.offsets.push_back(record + offsetof(extra_info, offset));
  }
  // Zero can stand for "not found" because records start behind the head, never at position 0.
  if (t.target == 0) throw RepackError("no partition " + name);
  const auto *r = at<partition_head_info>(pkg, t.target);
  if (size_t{r->offset} + r->len > pkg.size()) throw RepackError("payload of " + name + " past the end");
  return t;
}

}  // namespace

Bytes get_payload(const Bytes &package, const std::string &name) {
  // at() needs mutable bytes, hence the copy.
  Bytes pkg = package;
  const auto *r = at<partition_head_info>(pkg, read_tables(pkg, name).target);
  return Bytes(pkg.begin() + r->offset, pkg.begin() + r->offset + r->len);
}

Bytes put_payload(Bytes pkg, const std::string &name, const Bytes &payload) {
  const Tables t = read_tables(pkg, name);
  const uint32_t len = at<partition_head_info>(pkg, t.target)->len;
  const uint32_t offset = at<partition_head_info>(pkg, t.target)->offset;
  pkg.erase(pkg.begin() + offset, pkg.begin() + offset + len);
  pkg.insert(pkg.begin() + offset, payload.begin(), payload.end());
  // The erase and insert may have moved the buffer, so pointers are taken only now, from
  // positions.
  auto *head = at<delta_head_info>(pkg, 0);
  auto *target = at<partition_head_info>(pkg, t.target);
  const int64_t delta = static_cast<int64_t>(payload.size()) - len;
  // The fields themselves did not move: they lie in the tables, before the payloads.
  for (size_t field : t.offsets) {
    uint32_t *o = at<uint32_t>(pkg, field);
    // With a payload at 1000 growing from 300 to 340 bytes, delta is 40: an offset of 1300 becomes
    // 1340, while the target's own 1000 stays. A shorter payload gives a negative delta, which the
    // signed 64-bit sum handles.
    if (*o > offset) *o = static_cast<uint32_t>(*o + delta);
  }
  target->len = static_cast<uint32_t>(payload.size());
  // A file list's record holds the size and digest of its payload.
  if (target->upgrade_type == 8) {
    target->size_dst = static_cast<uint32_t>(payload.size());
    const Bytes d = pkgwriter::digest(head->hash_type, payload);
    unsigned char *dst = head->delta_version == '2' ? reinterpret_cast<partition_info_md5 *>(target)->dst_md5
                                                    : reinterpret_cast<partition_info_sha *>(target)->dst_hash;
    // Clearing the whole field first leaves zeros behind a digest shorter than it.
    std::memset(dst, 0, head->delta_version == '2' ? 16 : 64);
    std::memcpy(dst, d.data(), d.size());
  }
  // Covers everything after the head, the record tables included, so it must follow every edit
  // above.
  const Bytes sum = pkgwriter::digest(head->hash_type, std::span(pkg).subspan(kDeltaHeadSize));
  std::memset(head->hash, 0, sizeof head->hash);
  std::memcpy(head->hash, sum.data(), sum.size());
  return pkg;
}

}  // namespace repack
