/*
 * Builds a whole delta package in memory and puts it into a file. build_package first settles the
 * extra sections, a zero-filled signature section among them, because their number and sizes fix
 * every offset. It then fills one zeroed buffer with the header, the record tables and the
 * payloads in the order of their records. Signatures are made over that buffer and written into
 * it, and the package digest comes last. write_package saves the result under a temporary name and
 * renames it.
 */
#include "hosttools/pkgwriter/package_writer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "installer/package/delta_format.h"

namespace pkgwriter {

namespace {

// memcpy wants valid pointers even for zero bytes; empty vectors have none.
void copy_bytes(uint8_t *dst, const uint8_t *src, size_t n) {
  if (n != 0) std::memcpy(dst, src, n);
}

// The width includes a closing zero: a 32-byte field takes 31 characters at most. The zero itself
// is not written, so the buffer must already be zero there, as build_package's is.
void put_text(Bytes &bytes, size_t offset, size_t width, const std::string &text, const char *what) {
  if (text.size() >= width)
    throw std::invalid_argument(std::string(what) + " \"" + text + "\" is longer than " +
                                std::to_string(width - 1) + " characters");
  std::memcpy(bytes.data() + offset, text.data(), text.size());
}

// A digest shorter than its field leaves the rest of the field as it was, which is zero in a new
// package. An empty digest is accepted and writes nothing.
void put_digest(Bytes &bytes, size_t offset, size_t width, const Bytes &digest_bytes, const std::string &name) {
  if (digest_bytes.size() > width)
    throw std::invalid_argument("digest of partition \"" + name + "\" is wider than its field (" +
                                std::to_string(width) + " bytes)");
  copy_bytes(bytes.data() + offset, digest_bytes.data(), digest_bytes.size());
}

uint32_t checked_u32(size_t value, const char *what) {
  if (value > UINT32_MAX) throw std::invalid_argument(std::string(what) + " exceeds 4 GiB");
  return static_cast<uint32_t>(value);
}

}  // namespace

// Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The access
// through at() throws std::out_of_range when the field does not lie inside the buffer.
void put_le32(Bytes &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t value = 0;
  // The cast comes before the shift because a uint8_t would be promoted to a signed int, and a
  // high byte shifted by 24 could reach its sign bit. The caller must see to it that four bytes
  // lie at the offset.
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

Bytes digest(char hash_type, std::span<const uint8_t> data) {
  const EVP_MD *md = nullptr;
  switch (hash_type) {
    case kHashTypeMd5: md = EVP_md5(); break;
    case kHashTypeSha256: md = EVP_sha256(); break;
    case kHashTypeSha512: md = EVP_sha512(); break;
    // With an empty result build_package copies nothing, and the header's hash field stays zero.
    default: return {};
  }
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
    throw std::runtime_error("digest computation failed");
  // The buffer had room for the longest digest OpenSSL makes; len is what this type really gave,
  // 16 bytes for MD5 and 32 for SHA-256.
  out.resize(len);
  return out;
}

Bytes build_package(const PackageDescription &d) {
  // A signed package ends with its signature section, written with zero
  // signatures first: they are made over the finished package.
  std::vector<const ExtraEntry *> extras;
  // Pointers spare a copy of the payloads. They stay valid because the description is const and
  // signature_section lives as long as this vector.
  for (const ExtraEntry &e : d.extras) extras.push_back(&e);
  ExtraEntry signature_section;
  const bool v2 = d.signature_layout == 2;
  if (!d.signing_keys.empty()) {
    if (d.signing_keys.size() > pkgsig::kMaxSignatures)
      throw std::invalid_argument("at most " + std::to_string(pkgsig::kMaxSignatures) + " signing keys");
    if (d.signature_layout != 1 && d.signature_layout != 2)
      throw std::invalid_argument("signature layout " + std::to_string(d.signature_layout) + ", 1 or 2 expected");
    signature_section.name = pkgsig::kRecordName;
    Bytes &s = signature_section.payload;
    // KSG2 has a digest of every payload but its own section.
    size_t digests = d.partitions.size();
    for (const ExtraEntry &e : d.extras) digests += !pkgsig::is_section_name(e.name);
    // Layout 2 puts one region per digest between the section's header and its key entries; in
    // layout 1 the entries follow the header at once.
    const size_t entries_at = v2 ? pkgsig::kHeaderBytesV2 + digests * pkgsig::kRegionBytes : pkgsig::kHeaderBytes;
    const auto &magic = v2 ? pkgsig::kMagicV2 : pkgsig::kMagic;
    s.assign(magic.begin(), magic.end());
    // The section gets its final size now, so that filling in digests and signatures later moves
    // no offset in the tables.
    s.resize(entries_at + d.signing_keys.size() * pkgsig::kEntryBytes, 0);
    put_le32(s, 4, static_cast<uint32_t>(d.signing_keys.size()));
    if (v2) put_le32(s, 8, static_cast<uint32_t>(digests));
    for (size_t i = 0; i < d.signing_keys.size(); ++i) {
      pkgsig::PublicKey pub{};
      // A libsodium Ed25519 secret key is the seed followed by the public key, so the public half
      // is read from behind the seed.
      std::copy_n(d.signing_keys[i].begin() + crypto_sign_ed25519_SEEDBYTES, pub.size(), pub.begin());
      pkgsig::KeyId id = pkgsig::key_id(pub);
      std::copy(id.begin(), id.end(), s.begin() + static_cast<long>(entries_at + i * pkgsig::kEntryBytes));
    }
    // Added after the caller's extras, since payloads are laid down in this order. It counts
    // towards the limit below: a signed package has room for 48 other extra sections, not 49.
    extras.push_back(&signature_section);
  }
  if (d.partitions.size() > kMaxRecordCount || extras.size() > kMaxRecordCount)
    throw std::invalid_argument("a package holds at most 49 partitions and 49 extra sections");
  const uint32_t record_size = partition_record_size(d.delta_version);
  const size_t digest_width = d.delta_version == kDeltaVersionMd5 ? sizeof(partition_info_md5::src_md5) : sizeof(partition_info_sha::src_hash);
  const size_t partitions_at = kDeltaHeadSize;
  const size_t extras_at = partitions_at + d.partitions.size() * record_size;
  size_t payload_at = extras_at + extras.size() * kExtraRecordSize;

  size_t total = payload_at;
  for (const auto &p : d.partitions) total += p.payload.size();
  for (const ExtraEntry *e : extras) total += e->payload.size();
  // Each payload offset is at most the total, so this one check also covers the plain casts of
  // payload_at to 32 bits further down.
  checked_u32(total, "package size");
  Bytes out(total, 0);

  std::memcpy(out.data(), kDeltaMagic, 4);
  out[offsetof(delta_head_info, delta_version)] = static_cast<uint8_t>(d.delta_version);
  out[offsetof(delta_head_info, hash_type)] = static_cast<uint8_t>(d.hash_type);
  put_le32(out, offsetof(delta_head_info, partition_num), static_cast<uint32_t>(d.partitions.size()));
  put_le32(out, offsetof(delta_head_info, extra_num), static_cast<uint32_t>(extras.size()));
  put_text(out, offsetof(delta_head_info, src_version), 64, d.src_version, "source version");
  put_text(out, offsetof(delta_head_info, dst_version), 64, d.dst_version, "target version");

  for (size_t i = 0; i < d.partitions.size(); ++i) {
    const PartitionEntry &p = d.partitions[i];
    const size_t at = partitions_at + i * record_size;
    put_text(out, at + offsetof(partition_head_info, name), 32, p.name, "partition name");
    put_le32(out, at + offsetof(partition_head_info, len), checked_u32(p.payload.size(), "payload"));
    // payload_at is a running position: it starts right behind the tables and moves on by each
    // payload's length, through the partitions and then the extras, leaving no gaps.
    put_le32(out, at + offsetof(partition_head_info, offset), static_cast<uint32_t>(payload_at));
    put_le32(out, at + offsetof(partition_head_info, upgrade_type), p.upgrade_type);
    put_le32(out, at + offsetof(partition_head_info, zipped), p.zipped);
    put_le32(out, at + offsetof(partition_head_info, size_src), p.size_src);
    put_le32(out, at + offsetof(partition_head_info, size_dst), p.size_dst);
    put_le32(out, at + offsetof(partition_head_info, partition_type), p.partition_type);
    put_digest(out, at + sizeof(partition_head_info), digest_width, p.src_hash, p.name);
    // The two digest fields follow the common head of the record, source first. With a 64-byte
    // head and 16-byte MD5 fields they start at 64 and 80.
    put_digest(out, at + sizeof(partition_head_info) + digest_width, digest_width, p.dst_hash, p.name);
    copy_bytes(out.data() + payload_at, p.payload.data(), p.payload.size());
    payload_at += p.payload.size();
  }
  size_t signature_at = 0;
  for (size_t i = 0; i < extras.size(); ++i) {
    const ExtraEntry &e = *extras[i];
    // Compared by address, not by name, so an extra of the caller's with the same name is not
    // taken for the section made here.
    if (&e == &signature_section) signature_at = payload_at;
    const size_t at = extras_at + i * kExtraRecordSize;
    put_text(out, at + offsetof(extra_info, name), 32, e.name, "extra section name");
    put_le32(out, at + offsetof(extra_info, len), checked_u32(e.payload.size(), "extra section"));
    put_le32(out, at + offsetof(extra_info, offset), static_cast<uint32_t>(payload_at));
    put_le32(out, at + offsetof(extra_info, zipped), e.zipped);
    copy_bytes(out.data() + payload_at, e.payload.data(), e.payload.size());
    payload_at += e.payload.size();
  }

  if (!d.signing_keys.empty()) {
    pkgsig::init();
    pkgsig::Section section;
    // A view into the package, not a copy: what is written to out below shows up in it.
    std::span<uint8_t> stored(out.data() + signature_at, signature_section.payload.size());
    std::string why = pkgsig::parse_section(stored, static_cast<uint32_t>(signature_at), section);
    // The section was put together above, so a parse error here means that writer and parser
    // disagree, not that the description is bad; hence logic_error.
    if (!why.empty()) throw std::logic_error(why);
    const size_t entries_at = v2 ? section.signed_bytes : pkgsig::kHeaderBytes;
    std::vector<pkgsig::Signature> signatures;
    if (v2) {
      std::span<const uint8_t> prefix(out.data(), extras_at + extras.size() * kExtraRecordSize);
      pkgsig::Tables tables = pkgsig::parse_tables(prefix);
      if (!tables.why.empty()) throw std::logic_error(tables.why);
      std::vector<pkgsig::Region> regions = pkgsig::payload_regions(tables);
      // Space for the regions was set aside from the count of digests made at the top, so that
      // count and payload_regions must agree on which payloads are covered.
      for (size_t i = 0; i < regions.size(); ++i) {
        const pkgsig::Region &r = regions[i];
        pkgsig::Digest digest = pkgsig::payload_digest(std::span(out).subspan(r.offset, r.len));
        const size_t at = signature_at + pkgsig::kHeaderBytesV2 + i * pkgsig::kRegionBytes;
        put_le32(out, at, r.offset);
        put_le32(out, at + 4, r.len);
        copy_bytes(out.data() + at + 8, digest.data(), digest.size());
      }
      // Has to come after the loop, because the section now holds the offsets, lengths and digests
      // just written. All keys sign this same message.
      std::vector<uint8_t> message = pkgsig::signed_message(prefix, stored, section.signed_bytes);
      for (const pkgsig::SecretKey &key : d.signing_keys) {
        pkgsig::Signature sig{};
        // Ed25519 signatures are deterministic, which keeps the package the same for the same
        // description. The length is not asked for, as it is fixed.
        crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), key.data());
        signatures.push_back(sig);
      }
    } else {
      // Layout 1 feeds the whole package to the hash, at a time when the signatures and the
      // package digest in it are still zero.
      pkgsig::MessageHash message(section);
      message.update(0, out);
      for (const pkgsig::SecretKey &key : d.signing_keys) signatures.push_back(message.sign(key));
    }
    // Signature i goes behind the key id written for signing key i, so both loops must keep the
    // order of signing_keys.
    for (size_t i = 0; i < signatures.size(); ++i)
      copy_bytes(out.data() + signature_at + entries_at + i * pkgsig::kEntryBytes + pkgsig::kKeyIdBytes,
                 signatures[i].data(), signatures[i].size());
  }
  // Last: the package digest covers the signatures.
  Bytes sum = digest(d.hash_type, std::span(out).subspan(kDeltaHeadSize));
  // The hash field lies in the header, outside the bytes that are summed, so storing the digest
  // does not change what it covers.
  copy_bytes(out.data() + offsetof(delta_head_info, hash), sum.data(), sum.size());
  return out;
}

// The target path changes only by the final rename, after the data is synced, so a failed write
// leaves an earlier package there as it was. The temporary file sits beside the target because
// rename cannot cross file systems.
void write_package(const PackageDescription &description, const std::string &path) {
  Bytes bytes = build_package(description);
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the data, so the loop goes on from done; a call interrupted by a
    // signal is repeated from the same place.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and unlink may overwrite errno before the exception is built.
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "cannot write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot sync " + tmp);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot rename " + tmp + " to " + path);
  }
}

}  // namespace pkgwriter
