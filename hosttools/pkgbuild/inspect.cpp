/*
 * Takes an update package apart, checks its layout and reports the result as text or JSON.
 * inspect_command reads the arguments and calls read_package, which loads the file and hands the
 * bytes to parse_package; that fills one Package, which print_package and package_json then read
 * without changing it. Broken structure surfaces as PackageError, gains the path on the way up,
 * and ends in inspect_command as exit code 1. The upgrade configuration is an exception: a missing
 * or bad section leaves the package readable, and the built-in lists take its place with the
 * reason kept beside them. A digest that does not match is no parse error either; it is reported
 * after the package has been shown.
 */
#include "hosttools/pkgbuild/inspect.h"

#include "hosttools/pkgbuild/signing.h"

#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "installer/package/delta_format.h"

namespace pkgcheck {

namespace {

std::string in_quotes(const std::string &s) { return "\"" + s + "\""; }

// The installer reads the version and hash-type bytes as digits: a byte 0-9
// stands for that digit.
char normalised(uint8_t byte) {
  // Both forms of a digit end up as its character: byte 2 and byte 0x32 each give '2'. Other
  // values pass through unchanged, and the checks in parse_package refuse them.
  if (byte <= 9) return static_cast<char>('0' + byte);
  return static_cast<char>(byte);
}

std::string shown_char(char c) {
  // Where char is signed, a byte of 0x80 or above is negative and fails the first comparison, so
  // it is shown as a number. The cast to uint8_t makes that number 200 and not -56.
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  return "byte " + std::to_string(static_cast<uint8_t>(c));
}

// A zero-terminated text field; the installer reads on past a field with no zero.
std::string text_field(ByteView bytes, size_t at, size_t width, const std::string &what) {
  // The range is not checked here: at + width must lie within bytes, which is why parse_package
  // compares the header and table sizes with the file size before it calls this. One byte goes to
  // the zero, so a 32-byte name holds at most 31 characters.
  const uint8_t *begin = bytes.data() + at;
  const void *zero = std::memchr(begin, 0, width);
  if (zero == nullptr)
    throw PackageError(what + ": no terminating zero within its " + std::to_string(width) + " bytes");
  return std::string(reinterpret_cast<const char *>(begin), static_cast<const uint8_t *>(zero) - begin);
}

// atoi as the installer converts counts and upgrade types.
int to_int(const std::string &text) {
  // strtol stops at the first character it cannot use, so "3x" gives 3, while "" and "abc" give 0.
  // The clamp keeps the cast in range where long is wider than int.
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Comma-separated fields with the installer's tokenizer rules: runs of commas
// count as one, leading commas are skipped, no field is empty.
std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out;
  size_t at = 0;
  // For ",,a,,b," this yields "a" and "b". The inner loop steps over the commas, and after the
  // trailing one at equals the size, so the break comes before an empty field could be stored.
  while (at < line.size()) {
    while (at < line.size() && line[at] == ',') ++at;
    if (at >= line.size()) break;
    size_t end = line.find(',', at);
    if (end == std::string::npos) end = line.size();
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// The newline is not counted: a line of 127 characters passes and one of 128 is refused.
constexpr size_t kConfigLineChars = 127;
// The limit holds for each of the three lists separately. The error text in read_count spells it
// out as 50, so the two have to change together.
constexpr int kMaxConfigEntries = 50;

// Hands out the lines of a configuration text in order and counts them for error messages. It
// keeps a view, not a copy, so the text must outlive it.
class ConfigLines {
 public:
  explicit ConfigLines(std::string_view text) : text_(text) {}
  // The next line; past the end, empty lines (a missing count reads as 0).
  std::string next() {
    size_t nl = text_.find('\n', at_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    std::string line(text_.substr(std::min(at_, text_.size()), end - std::min(at_, text_.size())));
    // Counted before the length check, so that the error names the offending line. The first line
    // is number 1, and the count goes on for the empty lines returned past the end.
    ++number_;
    if (line.size() > kConfigLineChars)
      throw PackageError("line " + std::to_string(number_) + " is longer than " + std::to_string(kConfigLineChars) +
                         " characters");
    at_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return line;
  }
  int number() const { return number_; }

 private:
  std::string_view text_;
  size_t at_ = 0;
  int number_ = 0;
};

// Bounds the loops in read_entries and parse_upgrade_config to 50 rounds. A line that does not
// start with a number reads as 0 and so means an empty list, while "-1" and "51" are errors.
int read_count(ConfigLines &lines, const char *what) {
  std::string line = lines.next();
  int count = to_int(line);
  if (count < 0 || count > kMaxConfigEntries)
    throw PackageError("line " + std::to_string(lines.number()) + ": " + what + " count " + std::to_string(count) +
                       " is not 0 to 50");
  return count;
}

// Reads a count line and then that many entries, which leaves the reader at the count line of the
// next list. If the count promises more lines than the text has, next() returns an empty line,
// which has no fields and raises the error below.
std::vector<UpgradeConfig::Entry> read_entries(ConfigLines &lines, const char *what) {
  int count = read_count(lines, what);
  std::vector<UpgradeConfig::Entry> out;
  for (int i = 0; i < count; ++i) {
    std::string line = lines.next();
    std::vector<std::string> f = fields(line);
    if (f.size() < 2)
      throw PackageError("line " + std::to_string(lines.number()) + ": " + what + " entry " + in_quotes(line) +
                         " is not NAME,TYPE");
    // Fields after the second are ignored: "mmi,1,x" gives the name mmi and type 1.
    out.push_back({f[0], to_int(f[1])});
  }
  return out;
}

// zip_discard closes an archive without writing anything back, which suits the read-only archives
// opened below.
struct ZipCloser {
  void operator()(zip_t *z) const { zip_discard(z); }
};

// The archive reads straight from the caller's memory, since the 0 passed to
// zip_source_buffer_create tells libzip not to free the buffer. The bytes behind zip must
// therefore outlive the returned pointer.
std::unique_ptr<zip_t, ZipCloser> open_zip(ByteView zip, const std::string &what) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *source = zip_source_buffer_create(zip.empty() ? nullptr : zip.data(), zip.size(), 0, &error);
  if (source == nullptr) throw PackageError(what + ": " + zip_error_strerror(&error));
  zip_t *archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // An opened archive takes over the source, but after a failed open it still belongs to this
    // function and must be freed here. The message is built before zip_error_fini because the
    // string from zip_error_strerror belongs to the error object.
    zip_source_free(source);
    std::string text = what + ": not a zip archive (" + zip_error_strerror(&error) + ")";
    zip_error_fini(&error);
    throw PackageError(text);
  }
  return std::unique_ptr<zip_t, ZipCloser>(archive);
}

Bytes read_member(zip_t *archive, zip_uint64_t index, const std::string &what) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) throw PackageError(what + ": " + zip_strerror(archive));
  const std::string name = st.name != nullptr ? st.name : "?";
  zip_file_t *file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) throw PackageError(what + ": member " + in_quotes(name) + ": " + zip_strerror(archive));
  Bytes out;
  // The recorded size merely saves regrowth; the length of the result comes from what zip_fread
  // delivers.
  out.reserve(st.valid & ZIP_STAT_SIZE ? st.size : 0);
  uint8_t buf[65536];
  // Reading goes on until zip_fread returns 0, not until the recorded size is reached, because
  // libzip compares the CRC when it meets the end of the data.
  for (;;) {
    zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      // A damaged member shows here: bad deflate data or a CRC that does not match.
      std::string text = what + ": member " + in_quotes(name) + ": " + zip_file_strerror(file);
      zip_fclose(file);
      throw PackageError(text);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  zip_fclose(file);
  return out;
}

}  // namespace

// Matches by prefix: "recovery-kernel" finds the mount named "recovery". The first match in list
// order wins, so a shorter name placed earlier hides a longer one after it. The pointer leads into
// mounts and is good until that list changes.
const std::string *UpgradeConfig::mount_point(const std::string &name) const {
  for (const Mount &m : mounts)
    if (name.compare(0, m.name.size(), m.name) == 0) return &m.mount_point;
  return nullptr;
}

// Unlike mount_point, this needs the whole name to match. A null result means either no such mount
// or a mount with an empty type, as with the entries from default_upgrade_config.
const std::string *UpgradeConfig::mount_type(const std::string &name) const {
  for (const Mount &m : mounts)
    if (m.name == name) return m.mount_type.empty() ? nullptr : &m.mount_type;
  return nullptr;
}

// Stands in whenever the package gives no usable configuration. problem says why, and both reports
// show it next to the lists.
UpgradeConfig default_upgrade_config(std::string problem) {
  UpgradeConfig c;
  c.recovery = {{"recovery", 2}, {"recovery-kernel", 1}};
  c.system = {{"cpurpm", 1}, {"cpuphy", 1}, {"cpups", 1}, {"mmi", 1},     {"cpuap", 1},
              {"cpfs", 2},   {"userdata", 2}, {"securefs", 2}, {"nvrw", 1}};
  c.mounts = {{"userdata", "/cache/userdata", ""},
              {"securefs", "/cache/securefs", ""},
              {"recovery", "/cache/recovery", ""},
              {"cpfs", "/cache/cpfs", ""}};
  c.from_package = false;
  c.problem = std::move(problem);
  return c;
}

// The text holds three lists in a fixed order, recovery, system and mounts, each led by its count.
// "1\nrecovery,2\n0\n0" gives one recovery entry and two empty lists. An empty text is valid and
// gives three empty lists, since missing counts read as 0. Lines after the last mount are not
// looked at.
UpgradeConfig parse_upgrade_config(std::string_view text) {
  try {
    ConfigLines lines(text);
    UpgradeConfig c;
    c.recovery = read_entries(lines, "recovery");
    c.system = read_entries(lines, "system");
    int count = read_count(lines, "mount");
    for (int i = 0; i < count; ++i) {
      std::string line = lines.next();
      std::vector<std::string> f = fields(line);
      if (f.size() < 3)
        throw PackageError("line " + std::to_string(lines.number()) + ": mount entry " + in_quotes(line) +
                           " is not NAME,MOUNT_POINT,TYPE");
      c.mounts.push_back({f[0], f[1], f[2]});
    }
    c.from_package = true;
    return c;
  } catch (const PackageError &e) {
    // Whatever was read before the error is dropped, so the result comes wholly from the package
    // or wholly from the built-in lists, never a mixture.
    return default_upgrade_config(e.what());
  }
}

// Gives the first record with exactly this name, or null. The pointer leads into partitions and
// does not survive a change to that vector.
const PartitionRecord *Package::partition(const std::string &name) const {
  for (const PartitionRecord &r : partitions)
    if (r.name == name) return &r;
  return nullptr;
}

// For payloads that are wrapped in a zip of their own. The member's name does not matter, but an
// archive with no member or with several is refused rather than guessing which one is meant.
Bytes unzip_single(ByteView zip, const std::string &what) {
  auto archive = open_zip(zip, what);
  zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  if (n != 1) throw PackageError(what + ": the zip archive holds " + std::to_string(n) + " files, expected one");
  return read_member(archive.get(), 0, what);
}

// Returns the members in archive order as a list of pairs, so members that share a name are all
// kept. One damaged member fails the whole call.
std::vector<std::pair<std::string, Bytes>> unzip_all(ByteView zip, const std::string &what) {
  auto archive = open_zip(zip, what);
  std::vector<std::pair<std::string, Bytes>> out;
  zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // ZIP_FL_ENC_RAW returns the name as the bytes stored in the archive, without conversion to
    // UTF-8.
    const char *name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) throw PackageError(what + ": " + zip_strerror(archive.get()));
    std::string member = name;
    out.emplace_back(member, read_member(archive.get(), static_cast<zip_uint64_t>(i), what));
  }
  return out;
}

// Works from the header to the partition table, the extra table, the payload ranges and last the
// configuration section. The order matters: later steps rely on sizes that earlier ones have
// checked. Failures up to the payload ranges throw PackageError; from there on the built-in
// configuration is used instead.
Package parse_package(Bytes bytes, const std::string &path) {
  Package p;
  p.path = path;
  p.bytes = std::move(bytes);
  // b points into p.bytes, so the bytes are moved in first and must not be resized while b is in
  // use.
  const ByteView b(p.bytes);
  const size_t size = b.size();
  if (size < kDeltaHeadSize)
    throw PackageError("header: the file is " + std::to_string(size) + " bytes, shorter than the " +
                       std::to_string(kDeltaHeadSize) + "-byte header");
  if (std::memcmp(b.data(), kDeltaMagic, 4) != 0) {
    // Unprintable bytes become '?' so that a binary file does not spill control characters into
    // the message.
    std::string magic(reinterpret_cast<const char *>(b.data()), 4);
    for (char &c : magic)
      if (c < 0x20 || c >= 0x7f) c = '?';
    throw PackageError("header: magic is \"" + magic + "\", expected \"FOTA\"");
  }
  p.delta_version = normalised(b[offsetof(delta_head_info, delta_version)]);
  if (p.delta_version != kDeltaVersionMd5 && p.delta_version != kDeltaVersionSha)
    throw PackageError("header: delta version " + shown_char(p.delta_version) + " is neither 2 nor 3");
  p.hash_type = normalised(b[offsetof(delta_head_info, hash_type)]);
  // n is the number of digest bytes in use for this hash type. Zero marks an unknown type, and it
  // must be ruled out here because the digest copies below depend on n.
  const size_t n = static_cast<size_t>(hash_type_length(p.hash_type));
  if (n == 0)
    throw PackageError("header: hash type " + shown_char(p.hash_type) + " is not 0 (md5), 1 (sha256) or 2 (sha512)");
  // Only version 2 is tied to one hash type; version 3 passes with any of the three.
  if (p.delta_version == kDeltaVersionMd5 && p.hash_type != kHashTypeMd5)
    throw PackageError("header: delta version 2 carries MD5 digests, but the hash type is " + shown_char(p.hash_type));
  p.partition_num = pkgwriter::get_le32(b, offsetof(delta_head_info, partition_num));
  p.extra_num = pkgwriter::get_le32(b, offsetof(delta_head_info, extra_num));
  p.src_version = text_field(b, offsetof(delta_head_info, src_version), 64, "header: source version");
  p.dst_version = text_field(b, offsetof(delta_head_info, dst_version), 64, "header: target version");
  p.stored_digest.assign(b.begin() + offsetof(delta_head_info, hash),
                         b.begin() + offsetof(delta_head_info, hash) + static_cast<long>(n));
  // Covers everything after the header, so the header's own fields are outside the digest. A
  // difference from stored_digest is not raised here, which lets a changed package still be
  // listed.
  p.computed_digest = pkgwriter::digest(p.hash_type, b.subspan(kDeltaHeadSize));

  // A count outside 1-49 means no table to the installer, which then reads the
  // next table where this one would have started.
  size_t at = kDeltaHeadSize;
  const size_t record = partition_record_size(p.delta_version);
  // The width of a digest's slot in the record, fixed by the delta version, whereas n is how much
  // of the slot the hash type uses. The target digest starts a full slot after the source digest,
  // even when n is smaller.
  const size_t digest_width = p.delta_version == kDeltaVersionMd5 ? sizeof(partition_info_md5::src_md5) : sizeof(partition_info_sha::src_hash);
  if (p.partition_num >= 1 && p.partition_num <= kMaxRecordCount) {
    // The count is at most kMaxRecordCount here, so the product stays small. Checking the end of
    // the table once covers the reads made for its records in the loop.
    const size_t end = at + p.partition_num * record;
    if (end > size)
      throw PackageError("partition table: " + std::to_string(p.partition_num) + " records of " +
                         std::to_string(record) + " bytes end at byte " + std::to_string(end) +
                         ", past the end of the file (" + std::to_string(size) + " bytes)");
    // at moves along with the records and is left just behind the last one, which is where the
    // extra table starts.
    for (size_t i = 0; i < p.partition_num; ++i, at += record) {
      PartitionRecord r;
      r.index = i;
      const std::string where = "partition record " + std::to_string(i);
      r.name = text_field(b, at, 32, where + ": name");
      auto u32 = [&](size_t field) { return pkgwriter::get_le32(b, at + field); };
      r.len = u32(offsetof(partition_head_info, len));
      r.offset = u32(offsetof(partition_head_info, offset));
      r.upgrade_type = u32(offsetof(partition_head_info, upgrade_type));
      r.zipped = u32(offsetof(partition_head_info, zipped));
      r.size_src = u32(offsetof(partition_head_info, size_src));
      r.size_dst = u32(offsetof(partition_head_info, size_dst));
      r.partition_type = u32(offsetof(partition_head_info, partition_type));
      const size_t src = at + sizeof(partition_head_info);
      r.src_hash.assign(b.begin() + static_cast<long>(src), b.begin() + static_cast<long>(src + n));
      r.dst_hash.assign(b.begin() + static_cast<long>(src + digest_width),
                        b.begin() + static_cast<long>(src + digest_width + n));
      p.partitions.push_back(std::move(r));
    }
  }
  if (p.extra_num >= 1 && p.extra_num <= kMaxRecordCount) {
    const size_t end = at + p.extra_num * kExtraRecordSize;
    if (end > size)
      throw PackageError("extra table: " + std::to_string(p.extra_num) + " records of " +
                         std::to_string(kExtraRecordSize) + " bytes end at byte " + std::to_string(end) +
                         ", past the end of the file (" + std::to_string(size) + " bytes)");
    for (size_t i = 0; i < p.extra_num; ++i, at += kExtraRecordSize) {
      ExtraRecord r;
      r.index = i;
      const std::string where = "extra record " + std::to_string(i);
      r.name = text_field(b, at, 32, where + ": name");
      r.len = pkgwriter::get_le32(b, at + offsetof(extra_info, len));
      r.offset = pkgwriter::get_le32(b, at + offsetof(extra_info, offset));
      r.zipped = pkgwriter::get_le32(b, at + offsetof(extra_info, zipped));
      p.extras.push_back(std::move(r));
    }
  }
  // The tables are read whole before any payload: a cut table is named first.
  auto past_end = [&](const std::string &what, size_t index, const std::string &name, uint32_t offset, uint32_t len) {
    // The sum is made in 64 bits. With offset 0xFFFFFFF0 and length 0x20 a 32-bit sum would wrap
    // to 0x10 and pass, while here it is 0x100000010 and is compared as such.
    if (uint64_t{offset} + len > size)
      throw PackageError(what + " record " + std::to_string(index) + " " + in_quotes(name) + ": " +
                         (what == "partition" ? "payload" : "section") + " of " + std::to_string(len) +
                         " bytes at offset " + std::to_string(offset) + " runs past the end of the file (" +
                         std::to_string(size) + " bytes)");
  };
  // This has to come before the configuration section is fetched with p.stored() further down, so
  // that its range is known to lie within the file.
  for (const PartitionRecord &r : p.partitions) past_end("partition", r.index, r.name, r.offset, r.len);
  for (const ExtraRecord &r : p.extras) past_end("extra", r.index, r.name, r.offset, r.len);

  const ExtraRecord *section = nullptr;
  // If several records carry the section name, the first one is used.
  for (const ExtraRecord &r : p.extras)
    if (r.name == kUpgradeConfigSection && section == nullptr) section = &r;
  if (section == nullptr) {
    p.config = default_upgrade_config(std::string("no \"") + kUpgradeConfigSection + "\" section");
  } else {
    try {
      // Only the unpacking needs the surrounding try for its errors in the section's content, as
      // parse_upgrade_config handles its own. A broken zip here costs the configuration, not the
      // whole package.
      Bytes text = section->zipped != 0 ? unzip_single(p.stored(*section), kUpgradeConfigSection)
                                        : Bytes(p.stored(*section).begin(), p.stored(*section).end());
      p.config = parse_upgrade_config(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()));
    } catch (const PackageError &e) {
      p.config = default_upgrade_config(e.what());
    }
  }
  return p;
}

// Puts the path in front of parse errors, because parse_package names the place in the file but
// not the file itself.
Package read_package(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackageError(path + ": cannot read: " + std::strerror(errno));
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw PackageError(path + ": read error");
  try {
    return parse_package(std::move(bytes), path);
  } catch (const PackageError &e) {
    throw PackageError(path + ": " + e.what());
  }
}

// method_text compares the result with "unknown" to decide whether to print the number, so that
// word must stay the same in both places. partition_type_name and device_text are tied in the same
// way.
const char *upgrade_type_name(uint32_t upgrade_type) {
  switch (upgrade_type) {
    case PARTITION_UPGRADE_DIFF: return "image_diff";
    case PARTITION_UPGRADE_OVERRIDE: return "overwrite";
    case PARTITION_UPGRADE_FS: return "file_list";
    default: return "unknown";
  }
}

const char *partition_type_name(uint32_t partition_type) {
  switch (partition_type) {
    case PARTITION_TYPE_MTD: return "mtd";
    case PARTITION_TYPE_KFTL: return "kftl";
    case PARTITION_TYPE_MTD_BLOCK: return "mtdblock";
    default: return "unknown";
  }
}

// Takes the digit character, not the number: '1' is a hash type, the value 1 is not. parse_package
// has already normalised the byte.
const char *hash_type_name(char hash_type) {
  switch (hash_type) {
    case kHashTypeMd5: return "md5";
    case kHashTypeSha256: return "sha256";
    case kHashTypeSha512: return "sha512";
    default: return "unknown";
  }
}

std::string hex(ByteView bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : bytes) {
    // The high half comes first, so 0x0a becomes "0a" and the text is twice as long as the input.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {

std::string list_type(int upgrade_type) {
  if (upgrade_type == UPGRADE_TYPE_PARTITION) return "image";
  if (upgrade_type == UPGRADE_TYPE_FS) return "fs";
  return "type " + std::to_string(upgrade_type);
}

// Replaces a bare "unknown" with the number, such as "type 9", so the text report does not lose
// the value. The JSON report has the number in a field of its own and needs no such step.
std::string method_text(uint32_t upgrade_type) {
  std::string name = upgrade_type_name(upgrade_type);
  return name == "unknown" ? "type " + std::to_string(upgrade_type) : name;
}

// A file list's record carries partition type 0, which the installer does not
// read: it mounts the file system. Its kind is the layout's "fs".
const char *record_device(const PartitionRecord &r) {
  return r.upgrade_type == PARTITION_UPGRADE_FS ? "fs" : partition_type_name(r.partition_type);
}

std::string device_text(const PartitionRecord &r) {
  std::string name = record_device(r);
  return name == "unknown" ? "kind " + std::to_string(r.partition_type) : name;
}

void print_list(std::FILE *out, const char *label, const std::vector<UpgradeConfig::Entry> &list) {
  std::fprintf(out, "  %-9s", label);
  if (list.empty()) std::fprintf(out, " (none)");
  for (size_t i = 0; i < list.size(); ++i)
    std::fprintf(out, "%s %s (%s)", i == 0 ? "" : ",", list[i].name.c_str(), list_type(list[i].upgrade_type).c_str());
  std::fprintf(out, "\n");
}

// A count of 0 gets the note as well. It explains why a header can state a count, say 60, with no
// rows below it: parse_package skips such a table just as the installer does.
std::string count_note(uint32_t count) {
  return count >= 1 && count <= kMaxRecordCount ? "" : " (outside 1-49: the installer reads no table)";
}

}  // namespace

void print_package(const Package &p, std::FILE *out) {
  std::fprintf(out, "package     %s (%zu bytes)\n", p.path.c_str(), p.bytes.size());
  std::fprintf(out, "versions    %s -> %s\n", p.src_version.c_str(), p.dst_version.c_str());
  std::fprintf(out, "format      delta version %c, hash type %c (%s)\n", p.delta_version, p.hash_type,
               hash_type_name(p.hash_type));
  if (p.digest_holds())
    std::fprintf(out, "digest      holds: %s\n", hex(p.stored_digest).c_str());
  else
    std::fprintf(out, "digest      DOES NOT HOLD: stored %s, computed %s\n", hex(p.stored_digest).c_str(),
                 hex(p.computed_digest).c_str());

  std::fprintf(out, "\npartitions  %u%s\n", p.partition_num, count_note(p.partition_num).c_str());
  if (!p.partitions.empty()) {
    std::fprintf(out, "  %-3s %-20s %-10s %-8s %-6s %10s %10s %10s %10s\n", "#", "name", "method", "device", "zipped",
                 "payload", "offset", "old bytes", "new bytes");
    for (const PartitionRecord &r : p.partitions)
      std::fprintf(out, "  %-3zu %-20s %-10s %-8s %-6s %10u %10u %10u %10u\n", r.index, r.name.c_str(),
                   method_text(r.upgrade_type).c_str(), device_text(r).c_str(),
                   r.zipped != 0 ? "yes" : "no", r.len, r.offset, r.size_src, r.size_dst);
    std::fprintf(out, "  digests (source, target):\n");
    // Digests go in a second pass because they are too long for the table. The width 24 in the
    // second row is 3 + 1 + 20, the index, the space and the name, which puts "dst" right under
    // "src".
    for (const PartitionRecord &r : p.partitions)
      std::fprintf(out, "  %-3zu %-20s src %s\n  %-24s dst %s\n", r.index, r.name.c_str(), hex(r.src_hash).c_str(), "",
                   hex(r.dst_hash).c_str());
  }

  std::fprintf(out, "\nextras      %u%s\n", p.extra_num, count_note(p.extra_num).c_str());
  if (!p.extras.empty()) {
    std::fprintf(out, "  %-3s %-32s %10s %10s %s\n", "#", "name", "bytes", "offset", "zipped");
    for (const ExtraRecord &r : p.extras)
      std::fprintf(out, "  %-3zu %-32s %10u %10u %s\n", r.index, r.name.c_str(), r.len, r.offset,
                   r.zipped != 0 ? "yes" : "no");
  }

  SignatureInfo sig = signature_info(p);
  // problem is tested before key_ids, since a malformed section may leave no keys and would
  // otherwise be reported as an unsigned package.
  if (!sig.problem.empty()) {
    std::fprintf(out, "\nsignatures  malformed section: %s\n", sig.problem.c_str());
  } else if (sig.key_ids.empty()) {
    std::fprintf(out, "\nsignatures  none\n");
  } else {
    std::fprintf(out, "\nsignatures  KSG%d, %s\n", sig.layout,
                 sig.layout == 2 ? "a signed digest of every payload" : "the whole package signed as a stream");
    for (const std::string &id : sig.key_ids) std::fprintf(out, "            key %s\n", id.c_str());
    for (const pkgsig::Region &r : sig.payloads)
      std::fprintf(out, "            payload %-32s %10u %10u %s\n", r.name.c_str(), r.len, r.offset,
                   pkgsig::hex(r.digest).c_str());
  }

  // The reason in problem is shown just for the built-in lists; a configuration read from the
  // package has none.
  const UpgradeConfig &c = p.config;
  if (c.from_package)
    std::fprintf(out, "\nupgrade configuration (from the package)\n");
  else
    std::fprintf(out, "\nupgrade configuration: the installer's built-in lists (%s)\n", c.problem.c_str());
  print_list(out, "recovery:", c.recovery);
  print_list(out, "system:", c.system);
  std::fprintf(out, "  %-9s", "mounts:");
  if (c.mounts.empty()) std::fprintf(out, " (none)");
  for (size_t i = 0; i < c.mounts.size(); ++i)
    std::fprintf(out, "%s %s at %s (%s)", i == 0 ? "" : ",", c.mounts[i].name.c_str(),
                 c.mounts[i].mount_point.c_str(),
                 c.mounts[i].mount_type.empty() ? "no type" : c.mounts[i].mount_type.c_str());
  std::fprintf(out, "\n");
}

// A braced list of pairs that start with a string becomes a JSON object, so a row keeps its
// meaning only while each element has that key and value form. Raw numbers stand beside their
// names, so a type shown as "unknown" can still be told apart.
nlohmann::json package_json(const Package &p) {
  using nlohmann::json;
  // json::array() makes an empty table come out as [], where a default json value would print
  // null.
  json partitions = json::array();
  for (const PartitionRecord &r : p.partitions)
    partitions.push_back({{"index", r.index},
                          {"name", r.name},
                          {"upgrade_type", r.upgrade_type},
                          {"method", upgrade_type_name(r.upgrade_type)},
                          {"partition_type", r.partition_type},
                          {"device", record_device(r)},
                          {"zipped", r.zipped != 0},
                          {"payload_bytes", r.len},
                          {"payload_offset", r.offset},
                          {"size_src", r.size_src},
                          {"size_dst", r.size_dst},
                          {"src_digest", hex(r.src_hash)},
                          {"dst_digest", hex(r.dst_hash)}});
  json extras = json::array();
  for (const ExtraRecord &r : p.extras)
    extras.push_back({{"index", r.index}, {"name", r.name}, {"bytes", r.len}, {"offset", r.offset},
                      {"zipped", r.zipped != 0}});
  auto list = [](const std::vector<UpgradeConfig::Entry> &entries) {
    json a = json::array();
    for (const auto &e : entries)
      a.push_back({{"name", e.name}, {"upgrade_type", e.upgrade_type},
                   {"type", e.upgrade_type == UPGRADE_TYPE_PARTITION ? "image" : e.upgrade_type == UPGRADE_TYPE_FS ? "fs" : "unknown"}});
    return a;
  };
  SignatureInfo sig = signature_info(p);
  json signed_payloads = json::array();
  for (const pkgsig::Region &r : sig.payloads)
    signed_payloads.push_back({{"name", r.name}, {"bytes", r.len}, {"offset", r.offset},
                               {"digest", pkgsig::hex(r.digest)}});
  json mounts = json::array();
  for (const auto &m : p.config.mounts)
    mounts.push_back({{"name", m.name},
                      {"mount_point", m.mount_point},
                      {"mount_type", m.mount_type.empty() ? json(nullptr) : json(m.mount_type)}});
  // Subtracting '0' turns the stored characters into numbers, '3' into 3, which holds because
  // parse_package lets only digit characters through. "damaged" is null here and a string in
  // damaged_json, so a script can test the same key in both cases. A signature layout of 0 becomes
  // null.
  return {{"path", p.path},
          {"bytes", p.bytes.size()},
          {"damaged", nullptr},
          {"delta_version", p.delta_version - '0'},
          {"hash_type", p.hash_type - '0'},
          {"hash", hash_type_name(p.hash_type)},
          {"src_version", p.src_version},
          {"dst_version", p.dst_version},
          {"digest", {{"stored", hex(p.stored_digest)}, {"computed", hex(p.computed_digest)},
                      {"holds", p.digest_holds()}}},
          {"partition_num", p.partition_num},
          {"extra_num", p.extra_num},
          {"partitions", partitions},
          {"extras", extras},
          {"signatures", {{"layout", sig.layout == 0 ? json(nullptr) : json("KSG" + std::to_string(sig.layout))},
                          {"key_ids", sig.key_ids},
                          {"payload_digests", signed_payloads},
                          {"problem", sig.problem.empty() ? json(nullptr) : json(sig.problem)}}},
          {"upgrade_config", {{"from_package", p.config.from_package},
                              {"problem", p.config.from_package ? json(nullptr) : json(p.config.problem)},
                              {"recovery", list(p.config.recovery)},
                              {"system", list(p.config.system)},
                              {"mounts", mounts}}}};
}

// Shares path, bytes, damaged and digest.holds with package_json, so a script can read these from
// either form; the other keys are absent.
nlohmann::json damaged_json(const std::string &path, const std::string &reason) {
  std::error_code ec;
  // The error_code form does not throw, so a file that does not exist gives a null size instead of
  // a second failure while the first is being reported.
  const auto size = std::filesystem::file_size(path, ec);
  return {{"path", path},
          {"bytes", ec ? nlohmann::json(nullptr) : nlohmann::json(size)},
          {"damaged", reason},
          {"digest", {{"holds", false}}}};
}

// Returns 0 when the package parses and its digest holds, 1 when it cannot be read or parsed or
// the digest does not hold, and 2 for wrong arguments. Reports go to stdout and complaints to
// stderr, so JSON output stays parseable.
int inspect_command(const std::vector<std::string> &args) {
  std::string path;
  bool as_json = false;
  for (const std::string &a : args) {
    if (a == "--json") {
      as_json = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "fota_pkgbuild inspect: unknown option '%s' (see --help)\n", a.c_str());
      return 2;
    } else if (path.empty()) {
      path = a;
    } else {
      std::fprintf(stderr, "fota_pkgbuild inspect: more than one package: '%s'\n", a.c_str());
      return 2;
    }
  }
  // Also catches an empty string given as the path, which leaves path empty.
  if (path.empty()) {
    std::fprintf(stderr, "fota_pkgbuild inspect: no package given (see --help)\n");
    return 2;
  }
  Package p;
  try {
    p = read_package(path);
  } catch (const PackageError &e) {
    // A script gets the reason where it looks for the rest.
    if (as_json) std::printf("%s\n", damaged_json(path, e.what()).dump(2).c_str());
    std::fprintf(stderr, "fota_pkgbuild inspect: %s\n", e.what());
    return 1;
  }
  if (as_json)
    std::printf("%s\n", package_json(p).dump(2).c_str());
  else
    print_package(p, stdout);
  // Checked after the report is printed, so the listing and both digests are there to look at even
  // though the command fails.
  if (!p.digest_holds()) {
    std::fprintf(stderr, "fota_pkgbuild inspect: %s: the package digest does not hold: the bytes after the header "
                         "changed since the package was built\n",
                 path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace pkgcheck
