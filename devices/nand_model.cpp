/*
 * Makes a regular file act as raw NAND flash: the file's bytes are the cells, and its extended
 * attributes hold the state kept beside them. Requests enter through the operation table returned
 * at the end, and erase and write work from the image's size, geometry and fault table. Both
 * refuse unaligned requests and bad blocks first, then count the operation, which may hit an armed
 * power cut, then look for a failing block, and only then change the cells in full. Reads pass
 * through and add to the error statistics when they reach a listed block or page. Parsed geometry
 * is shared by the whole process in one locked cache entry, so geometry changes must go through
 * nand_geometry_store, which drops it.
 */
#include "devices/nand_model.h"

#include "devices/flash_seam.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace {

// Upper bound on the buffer of fill_erased. In program it is rounded to whole pages, and a larger
// page size overrides it.
constexpr size_t kChunk = 64 * 1024;

// Takes the next space-separated token off the front of text.
std::string_view next_token(std::string_view &text) {
  // Two spaces in a row give an empty token, which both parsers skip. Without a space, the whole
  // text is the token and text becomes empty, which ends their loops.
  size_t sp = text.find(' ');
  std::string_view tok = text.substr(0, sp);
  text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
  return tok;
}

// Accepts decimal digits only, and the whole string must be used up: "12x", "-1" and "4294967296"
// (one past the 32-bit range) are refused.
bool parse_u32(std::string_view s, uint32_t *out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

// Declared early because open_image needs it; the definition sits further down, beside the cache
// it uses.
int geometry_of(int fd, const struct stat &st, NandGeometry *out);

// Size and geometry of the image; st is its fstat when the caller has it.
struct Image {
  NandGeometry geo;
  uint64_t size = 0;
};

// Common entry check of the requests that need the image size. A descriptor that is not a regular
// file gets ENOTTY. Passing known saves the fstat, and its change time also decides whether the
// cached geometry still holds.
int open_image(int fd, Image *img, const struct stat *known = nullptr) {
  struct stat st;
  if (known == nullptr) {
    if (fstat(fd, &st) != 0) return -1;
    known = &st;
  }
  if (!S_ISREG(known->st_mode)) {
    errno = ENOTTY;
    return -1;
  }
  img->size = static_cast<uint64_t>(known->st_size);
  return geometry_of(fd, *known, &img->geo);
}

// Counts one mutating operation against an armed power cut; true when this is
// the operation the power fails in.
bool power_fails_now(int fd) {
  char text[32];
  ssize_t n = fgetxattr(fd, kNandPowerCutAttr, text, sizeof text - 1);
  if (n <= 0) return false;
  uint32_t left = 0;
  bool armed = parse_u32(std::string_view(text, static_cast<size_t>(n)), &left) && left > 0;
  // With a count of 3 the attribute becomes "2" and the operation goes on; with 1 it is removed
  // and this operation is cut. Removing it first matters, as the process is about to die and the
  // next run must not be cut again. A zero or unreadable count is removed without a cut.
  if (!armed || left == 1) {
    fremovexattr(fd, kNandPowerCutAttr);
    return armed;
  }
  std::string next = std::to_string(left - 1);
  fsetxattr(fd, kNandPowerCutAttr, next.data(), next.size(), 0);
  return false;
}

[[noreturn]] void lose_power(int fd) {
  // Flushes the half-done operation and the attribute changes before the process dies. SIGKILL
  // cannot be caught, so no destructor or exit handler runs after it.
  fsync(fd);
  raise(SIGKILL);
  _exit(137);  // not reached
}

// Writes 0xFF, the erased state, over the range. Writing past the end extends the file, which is
// how nand_image_create gives a new image its size. A length of zero writes nothing.
int fill_erased(int fd, uint64_t start, uint64_t length) {
  std::vector<unsigned char> ones(std::min<uint64_t>(length, kChunk), 0xFF);
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, ones.size()));
    if (pwrite(fd, ones.data(), n, static_cast<off_t>(start)) != static_cast<ssize_t>(n)) return -1;
    start += n;
    length -= n;
  }
  return 0;
}

// Reads a whole text attribute; -1 with errno ENODATA when it is absent.
int read_attr(int fd, const char *name, std::string *out) {
  // The size is asked for first and the value read second, so another program can change the
  // attribute in between. A value that grew is tried again, up to three times; one that shrank is
  // cut to the length really read.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return -1;
    out->assign(static_cast<size_t>(size), '\0');
    ssize_t n = fgetxattr(fd, name, out->data(), out->size());
    if (n >= 0) {
      out->resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return -1;  // ERANGE: it grew in between
  }
  return -1;
}

bool all_ones(const unsigned char *p, size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0xFF; });
}

// The pages of an image whose ECC a second program broke, ascending.
int load_pages(int fd, std::vector<uint64_t> *out) {
  out->clear();
  std::string text;
  // A file system without extended attributes counts as having no such pages, so plain dumps still
  // work there.
  if (read_attr(fd, kNandReprogrammedAttr, &text) != 0) return errno == ENODATA || errno == ENOTSUP ? 0 : -1;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    uint64_t page = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), page, 10);
    // Empty items and trailing characters are refused: "3,,5" and "3x" both give EINVAL.
    if (item.empty() || ec != std::errc() || end != item.data() + item.size()) {
      errno = EINVAL;
      return -1;
    }
    out->push_back(page);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // Callers use lower_bound and set_union on the list, which need ascending order even if the
  // attribute was written by something else.
  std::sort(out->begin(), out->end());
  return 0;
}

int store_pages(int fd, const std::vector<uint64_t> &pages) {
  // An empty list is stored as no attribute at all, and removing one that is already absent counts
  // as success.
  if (pages.empty()) return fremovexattr(fd, kNandReprogrammedAttr) == 0 || errno == ENODATA ? 0 : -1;
  std::string text;
  for (uint64_t p : pages) {
    if (!text.empty()) text += ',';
    text += std::to_string(p);
  }
  return fsetxattr(fd, kNandReprogrammedAttr, text.data(), text.size(), 0);
}

// An erase of [start, start + length) leaves its pages' ECC whole again.
int forget_pages(int fd, uint64_t page_size, uint64_t start, uint64_t length) {
  std::vector<uint64_t> pages;
  if (load_pages(fd, &pages) != 0) return -1;
  const auto first = std::lower_bound(pages.begin(), pages.end(), start / page_size);
  // The end is rounded up, so a page only partly inside the range is dropped too. With 2048-byte
  // pages, erasing 131072 bytes at 131072 drops pages 64 to 127.
  const auto last = std::lower_bound(first, pages.end(), (start + length + page_size - 1) / page_size);
  if (first == last) return 0;
  pages.erase(first, last);
  return store_pages(fd, pages);
}

// Programs data at offset, a page boundary: bits can only go from 1 to 0. A
// page programmed over programmed contents with other data keeps an ECC that
// fits neither (see nand_model.h).
int program(int fd, uint64_t page_size, uint64_t offset, const unsigned char *data, size_t len) {
  const size_t ps = static_cast<size_t>(page_size);
  // The buffer holds whole pages, so each pass starts on a page boundary and the comparison below
  // sees complete pages. With 2048-byte pages it is at most 65536 bytes; a page larger than kChunk
  // gets a buffer of one page.
  std::vector<unsigned char> cells(std::min(len, std::max(kChunk / ps * ps, ps)));
  std::vector<uint64_t> broken;
  while (len > 0) {
    size_t n = std::min(len, cells.size());
    if (pread(fd, cells.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    for (size_t p = 0; p < n; p += ps) {
      const size_t m = std::min(ps, n - p);
      // Must run before the AND below, which overwrites the old contents in cells. Programming an
      // erased page, writing only 0xFF, or repeating the same bytes leaves the ECC fitting, so
      // those pages are not recorded.
      if (!all_ones(&cells[p], m) && !all_ones(data + p, m) && std::memcmp(&cells[p], data + p, m) != 0)
        broken.push_back((offset + p) / page_size);
    }
    // A cleared bit stays cleared: 0xF0 programmed with 0x3C leaves 0x30.
    for (size_t i = 0; i < n; ++i) cells[i] &= data[i];
    if (pwrite(fd, cells.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) return -1;
    offset += n;
    data += n;
    len -= n;
  }
  if (broken.empty()) return 0;
  std::vector<uint64_t> pages;
  if (load_pages(fd, &pages) != 0) return -1;
  std::vector<uint64_t> merged;
  // Both inputs ascend, as set_union requires: pages was sorted on load, and broken was filled in
  // offset order. A page already listed stays listed once.
  std::set_union(pages.begin(), pages.end(), broken.begin(), broken.end(), std::back_inserter(merged));
  return store_pages(fd, merged);
}

int store_faults(int fd, const NandFaults &f) {
  if (f.empty()) return fremovexattr(fd, kNandFaultsAttr) == 0 || errno == ENODATA ? 0 : -1;
  std::string text = nand_faults_format(f);
  return fsetxattr(fd, kNandFaultsAttr, text.data(), text.size(), 0);
}

// Counts one mutating operation: the wear countdowns, then the armed power cut.
// True when this is the operation the power fails in.
bool count_operation(int fd, NandFaults *faults) {
  bool changed = false;
  for (NandWear &w : faults->wear) {
    if (w.left > 0) {
      --w.left;
      changed = true;
    }
  }
  if (changed) store_faults(fd, *faults);
  return power_fails_now(fd);
}

// Relies on the ascending order that normalize gives the lists.
bool listed(const std::vector<uint32_t> &blocks, uint32_t b) {
  return std::binary_search(blocks.begin(), blocks.end(), b);
}

// True when a block of blocks lies in [first, last].
uint32_t count_in(const std::vector<uint32_t> &blocks, uint64_t first, uint64_t last) {
  return static_cast<uint32_t>(
      std::count_if(blocks.begin(), blocks.end(), [&](uint32_t b) { return b >= first && b <= last; }));
}

// The ECC statistics kept with the image; zero when it has none. remarked:
// marks of blocks that were bad already, which the kernel counts as bad blocks too.
struct EccCounts {
  uint32_t corrected = 0, failed = 0, remarked = 0;
};

int load_ecc(int fd, EccCounts *counts) {
  *counts = {};
  // Attribute values carry no terminator, so the buffer starts zeroed and one byte is held back;
  // sscanf then stops at the end of the text.
  char text[96] = {};
  const int saved = errno;
  ssize_t n = fgetxattr(fd, kNandEccAttr, text, sizeof text - 1);
  if (n < 0) {
    if (errno != ENODATA) return -1;
    errno = saved;  // none kept yet: not a failure
    return 0;
  }
  unsigned long corrected = 0, failed = 0, remarked = 0;
  // Two matched fields are enough, because store_ecc leaves out remarked while it is zero.
  if (std::sscanf(text, "corrected=%lu failed=%lu remarked=%lu", &corrected, &failed, &remarked) < 2) {
    errno = EINVAL;
    return -1;
  }
  counts->corrected = static_cast<uint32_t>(corrected);
  counts->failed = static_cast<uint32_t>(failed);
  counts->remarked = static_cast<uint32_t>(remarked);
  return 0;
}

int store_ecc(int fd, const EccCounts &c) {
  std::string text = "corrected=" + std::to_string(c.corrected) + " failed=" + std::to_string(c.failed);
  if (c.remarked > 0) text += " remarked=" + std::to_string(c.remarked);
  return fsetxattr(fd, kNandEccAttr, text.data(), text.size(), 0);
}

// MEMERASE and MEMSETBADBLOCK want a descriptor open for writing, as the character device.
int check_writable(int fd) {
  // Marking a block changes only attributes, which Linux allows through a read-only descriptor, so
  // the open mode has to be tested here.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if ((flags & O_ACCMODE) == O_RDONLY) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

// The first match decides, since normalize allows a block only one wear entry. A block without an
// entry is not worn.
bool worn_out(const std::vector<NandWear> &wear, uint32_t block) {
  for (const NandWear &w : wear)
    if (w.block == block) return w.left == 0;
  return false;
}

// Needs an ascending list without repeats: the binary search finds the entry, and erasing that one
// removes the block. The result tells callers whether the table changed.
bool drop(std::vector<uint32_t> *blocks, uint32_t b) {
  auto it = std::lower_bound(blocks->begin(), blocks->end(), b);
  if (it == blocks->end() || *it != b) return false;
  blocks->erase(it);
  return true;
}

// The ebadmsg damage: the lowest bit of the block's first byte.
int flip_bit(int fd, uint64_t offset) {
  unsigned char c;
  if (pread(fd, &c, 1, static_cast<off_t>(offset)) != 1) return -1;
  c ^= 0x01;
  return pwrite(fd, &c, 1, static_cast<off_t>(offset)) == 1 ? 0 : -1;
}

// Ties the keyword used in the text to the list it fills, so parsing, formatting and sorting share
// one table. A new block-list kind needs its row here, and also its place in NandFaults::empty and
// forget.
struct FaultKind {
  const char *name;
  std::vector<uint32_t> NandFaults::*blocks;  // null for wear
};

// The order of the rows is also the order in which nand_faults_format writes the kinds. Wear has
// no member pointer because its entries are pairs of block and count.
constexpr FaultKind kFaultKinds[] = {
    {"erase-fail", &NandFaults::erase_fail},
    {"program-fail", &NandFaults::program_fail},
    {"wear", nullptr},
    {"euclean", &NandFaults::euclean},
    {"ebadmsg", &NandFaults::ebadmsg},
};

// Returns false every time, so a parser can report the reason and fail in one statement; why may
// be null.
bool fail_with(std::string *why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// Sorts the lists and drops repeats; a block worn twice is refused, as its two
// counts contradict each other.
bool normalize(NandFaults *f, std::string *why) {
  for (const FaultKind &k : kFaultKinds) {
    if (!k.blocks) continue;
    std::vector<uint32_t> &v = f->*k.blocks;
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }
  std::sort(f->wear.begin(), f->wear.end(),
            [](const NandWear &a, const NandWear &b) { return a.block < b.block; });
  // After the sort, entries for the same block are neighbours, so comparing each with the one
  // before finds every repeat: wear=5@10/5@3 is refused.
  for (size_t i = 1; i < f->wear.size(); ++i)
    if (f->wear[i].block == f->wear[i - 1].block)
      return fail_with(why, "wear given twice for block " + std::to_string(f->wear[i].block));
  return true;
}

// Every block of f, with the name of its kind.
template <typename Fn>
void each_block(const NandFaults &f, Fn fn) {
  for (const FaultKind &k : kFaultKinds) {
    if (k.blocks) {
      for (uint32_t b : f.*k.blocks) fn(k.name, b);
    } else {
      for (const NandWear &w : f.wear) fn(k.name, w.block);
    }
  }
}

}  // namespace

// A binary search, so bad_blocks must ascend: nand_geometry_parse sorts it and nand_mark_bad
// inserts in place.
bool NandGeometry::is_bad(uint32_t block) const {
  return std::binary_search(bad_blocks.begin(), bad_blocks.end(), block);
}

std::string nand_geometry_format(const NandGeometry &g) {
  std::string s = "erasesize=" + std::to_string(g.erase_size) +
                  " writesize=" + std::to_string(g.page_size) +
                  " oobsize=" + std::to_string(g.oob_size) + " bad=";
  for (size_t i = 0; i < g.bad_blocks.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(g.bad_blocks[i]);
  }
  return s;
}

// Fills a local copy and moves it out only at the end, so a refused text leaves *out untouched.
// Sizes that are not mentioned keep their defaults.
bool nand_geometry_parse(std::string_view text, NandGeometry *out) {
  NandGeometry g;
  while (!text.empty()) {
    std::string_view tok = next_token(text);
    if (tok.empty()) continue;
    size_t eq = tok.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = tok.substr(0, eq), val = tok.substr(eq + 1);
    if (key == "erasesize") {
      if (!parse_u32(val, &g.erase_size)) return false;
    } else if (key == "writesize") {
      if (!parse_u32(val, &g.page_size)) return false;
    } else if (key == "oobsize") {
      if (!parse_u32(val, &g.oob_size)) return false;
    } else if (key == "bad") {
      while (!val.empty()) {
        size_t comma = val.find(',');
        uint32_t b;
        if (!parse_u32(val.substr(0, comma), &b)) return false;
        g.bad_blocks.push_back(b);
        val = comma == std::string_view::npos ? std::string_view() : val.substr(comma + 1);
      }
    } else {
      return false;
    }
  }
  // A power of two shares no bit with the number below it: 2048 & 2047 is 0, while 3000 & 2999 is
  // not. Together with the next check this keeps both sizes non-zero, which the divisions by them
  // elsewhere depend on.
  bool page_pow2 = g.page_size != 0 && (g.page_size & (g.page_size - 1)) == 0;
  if (!page_pow2 || g.erase_size == 0 || g.erase_size % g.page_size != 0) return false;
  // Restores the order is_bad needs: "bad=7,1,7" becomes 1, 7.
  std::sort(g.bad_blocks.begin(), g.bad_blocks.end());
  g.bad_blocks.erase(std::unique(g.bad_blocks.begin(), g.bad_blocks.end()), g.bad_blocks.end());
  *out = std::move(g);
  return true;
}

bool NandFaults::empty() const {
  return erase_fail.empty() && program_fail.empty() && wear.empty() && euclean.empty() && ebadmsg.empty();
}

bool NandFaults::erase_fails(uint32_t block) const {
  return listed(erase_fail, block) || worn_out(wear, block);
}

bool NandFaults::program_fails(uint32_t block) const {
  return listed(program_fail, block) || worn_out(wear, block);
}

// Uses |= rather than ||, so every drop runs even after one has found something. Callers store the
// table only when the result is true.
bool NandFaults::forget(uint32_t block, bool every_kind) {
  bool dropped = drop(&euclean, block);
  dropped |= drop(&ebadmsg, block);
  if (every_kind) {
    dropped |= drop(&erase_fail, block);
    dropped |= drop(&program_fail, block);
    auto worn = std::remove_if(wear.begin(), wear.end(), [&](const NandWear &w) { return w.block == block; });
    dropped |= worn != wear.end();
    wear.erase(worn, wear.end());
  }
  return dropped;
}

// Kinds without entries are left out, so an empty table gives an empty string. The result reads
// back through nand_faults_parse.
std::string nand_faults_format(const NandFaults &f) {
  std::string s;
  for (const FaultKind &k : kFaultKinds) {
    std::string list;
    if (k.blocks) {
      for (uint32_t b : f.*k.blocks) list += (list.empty() ? "" : "/") + std::to_string(b);
    } else {
      for (const NandWear &w : f.wear)
        list += (list.empty() ? "" : "/") + std::to_string(w.block) + "@" + std::to_string(w.left);
    }
    if (list.empty()) continue;
    if (!s.empty()) s += ' ';
    s += std::string(k.name) + "=" + list;
  }
  return s;
}

bool nand_faults_parse(std::string_view text, NandFaults *out, std::string *why) {
  NandFaults f;
  bool seen[std::size(kFaultKinds)] = {};
  while (!text.empty()) {
    std::string_view tok = next_token(text);
    if (tok.empty()) continue;
    size_t eq = tok.find('=');
    if (eq == std::string_view::npos) return fail_with(why, "'" + std::string(tok) + "' is not kind=blocks");
    std::string key(tok.substr(0, eq));
    std::string_view val = tok.substr(eq + 1);
    size_t kind = 0;
    while (kind < std::size(kFaultKinds) && key != kFaultKinds[kind].name) ++kind;
    if (kind == std::size(kFaultKinds)) return fail_with(why, "unknown fault kind '" + key + "'");
    if (seen[kind]) return fail_with(why, "fault kind '" + key + "' given twice");
    seen[kind] = true;
    const FaultKind &k = kFaultKinds[kind];
    // Checked before the loop, because splitting "3/" yields "3" and then an empty rest, which
    // would end the loop without noticing the missing entry.
    if (!val.empty() && val.back() == '/') return fail_with(why, "empty entry in " + key);
    while (!val.empty()) {
      size_t slash = val.find('/');
      std::string_view entry = val.substr(0, slash);
      val = slash == std::string_view::npos ? std::string_view() : val.substr(slash + 1);
      if (entry.empty()) return fail_with(why, "empty entry in " + key);
      uint32_t b;
      if (k.blocks) {
        if (!parse_u32(entry, &b))
          return fail_with(why, "'" + std::string(entry) + "' in " + key + " is not a block number");
        (f.*k.blocks).push_back(b);
        continue;
      }
      size_t at = entry.find('@');
      uint32_t left;
      // Both halves must be complete numbers: "5@10" is taken, while "5", "@10" and "5@" are
      // refused.
      if (at == std::string_view::npos || !parse_u32(entry.substr(0, at), &b) ||
          !parse_u32(entry.substr(at + 1), &left))
        return fail_with(why, "'" + std::string(entry) + "' in wear is not block@count");
      f.wear.push_back({b, left});
    }
  }
  // Only a sorted and consistent table reaches *out; on any failure the caller's table keeps its
  // old contents.
  if (!normalize(&f, why)) return false;
  *out = std::move(f);
  return true;
}

int nand_faults_load(int fd, NandFaults *out) {
  std::string text;
  if (read_attr(fd, kNandFaultsAttr, &text) != 0) {
    // A missing attribute, or a file system that has none, means a table without faults, not an
    // error.
    if (errno == ENODATA || errno == ENOTSUP) {
      *out = NandFaults{};
      return 0;
    }
    return -1;
  }
  if (!nand_faults_parse(text, out)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

namespace {

// The kernel keeps a partition's bad-block table in memory: a query is one
// system call. The model keeps its geometry in an attribute of the image, so
// the parsed geometry is kept per image and taken again only when the image
// changed (its change time moves with every write and attribute change). As
// on the device, one program at a time changes an image's bad blocks; this
// process's own changes drop what it kept.
struct GeometryCache {
  // Guards the other fields; geometry_of holds it for the whole lookup and refill, so threads
  // never see a half-filled entry.
  std::mutex lock;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec ctime{};
  bool valid = false;
  NandGeometry geo;
};
// There is a single entry, so switching between two images reads and parses the attribute again at
// each switch.
GeometryCache g_geometry;

bool same_image(const GeometryCache &c, const struct stat &st) {
  return c.valid && c.dev == st.st_dev && c.ino == st.st_ino && c.ctime.tv_sec == st.st_ctim.tv_sec &&
         c.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// The text is passed on with its length, as the value has no terminator. Without an attribute the
// defaults of NandGeometry apply.
int load_geometry_attr(int fd, NandGeometry *out) {
  char text[4096];
  ssize_t n = fgetxattr(fd, kNandAttr, text, sizeof text);
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) {
      *out = NandGeometry{};
      return 0;
    }
    return -1;
  }
  if (!nand_geometry_parse(std::string_view(text, static_cast<size_t>(n)), out)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int geometry_of(int fd, const struct stat &st, NandGeometry *out) {
  std::lock_guard<std::mutex> hold(g_geometry.lock);
  if (same_image(g_geometry, st)) {
    *out = g_geometry.geo;
    return 0;
  }
  // Reads into *out, not the cache, so a failure leaves the kept entry as it was.
  if (load_geometry_attr(fd, out) != 0) return -1;
  g_geometry.dev = st.st_dev;
  g_geometry.ino = st.st_ino;
  // This is the change time from before the attribute was read. A change made after that fstat
  // gives the file a newer time, and the next query reads it again.
  g_geometry.ctime = st.st_ctim;
  g_geometry.geo = *out;
  g_geometry.valid = true;
  return 0;
}

}  // namespace

int nand_geometry_load(int fd, NandGeometry *out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return geometry_of(fd, st, out);
}

int nand_geometry_store(int fd, const NandGeometry &g) {
  {
    std::lock_guard<std::mutex> hold(g_geometry.lock);
    // Drops the entry whichever image it belongs to, at the cost of one extra read later. The
    // change time alone may move in steps too coarse to tell two quick changes apart.
    g_geometry.valid = false;
  }
  std::string text = nand_geometry_format(g);
  return fsetxattr(fd, kNandAttr, text.data(), text.size(), 0);
}

int nand_image_create(const char *path, uint64_t size, const NandGeometry &g) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = fill_erased(fd, 0, size) == 0 && nand_geometry_store(fd, g) == 0 ? 0 : -1;
  // O_TRUNC keeps the attributes of a file it replaces.
  for (const char *stale : {kNandFaultsAttr, kNandPowerCutAttr, kNandReprogrammedAttr})
    if (rc == 0 && fremovexattr(fd, stale) != 0 && errno != ENODATA && errno != ENOTSUP) rc = -1;
  // close may change errno, so the value from the failed step is kept for the caller.
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

// Arming again replaces the count that was left. Disarming an image that was not armed succeeds.
int nand_set_power_cut(const char *path, unsigned n) {
  if (n == 0) {
    if (removexattr(path, kNandPowerCutAttr) == 0 || errno == ENODATA) return 0;
    return -1;
  }
  std::string text = std::to_string(n);
  return setxattr(path, kNandPowerCutAttr, text.data(), text.size(), 0);
}

int nand_set_faults(const char *path, const NandFaults &faults, std::string *why) {
  // Works on a copy, as the caller's table is const and may be unsorted, while the searches below
  // need order.
  NandFaults f = faults;
  if (!normalize(&f, why)) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
  Image img;
  if (fd.get() < 0 || open_image(fd.get(), &img) != 0) return -1;
  // Only whole blocks count: 300000 bytes with 131072-byte blocks make 2, so block 2 is refused.
  const uint64_t blocks = img.size / img.geo.erase_size;
  std::string refused;
  each_block(f, [&](const char *kind, uint32_t b) {
    // Keeps the first refusal as the reason. The whole table is checked before anything is
    // written, so a refused table changes neither cells nor attributes.
    if (!refused.empty()) return;
    if (b >= blocks)
      refused = "block " + std::to_string(b) + " of " + kind + " is past the end (the image has " +
                std::to_string(blocks) + " blocks)";
    else if (img.geo.is_bad(b))
      refused = "block " + std::to_string(b) + " of " + kind + " is a bad block";
  });
  if (!refused.empty()) {
    if (why) *why = refused;
    errno = EINVAL;
    return -1;
  }
  // A malformed old table flips nothing back: its entries are simply replaced.
  NandFaults old;
  if (nand_faults_load(fd.get(), &old) != 0) old = NandFaults{};
  for (uint32_t b : f.ebadmsg)
    if (!listed(old.ebadmsg, b) && flip_bit(fd.get(), uint64_t{b} * img.geo.erase_size) != 0) return -1;
  return store_faults(fd.get(), f);
}

int nand_get_info(int fd, mtd_info_user *info) {
  Image img;
  if (open_image(fd, &img) != 0) return -1;
  *info = mtd_info_user{};
  info->type = MTD_NANDFLASH;
  info->flags = MTD_CAP_NANDFLASH;
  // The size field has 32 bits. An image of exactly 4 GiB would wrap to 0, so larger sizes are
  // reported as 4294967295.
  info->size = static_cast<uint32_t>(std::min<uint64_t>(img.size, UINT32_MAX));
  info->erasesize = img.geo.erase_size;
  info->writesize = img.geo.page_size;
  info->oobsize = img.geo.oob_size;
  return 0;
}

int nand_get_bad_block(int fd, uint64_t offset, const struct stat *st) {
  Image img;
  if (open_image(fd, &img, st) != 0) return -1;
  if (offset >= img.size) {
    errno = EINVAL;
    return -1;
  }
  // Any offset inside a block names it: with 131072-byte blocks, offset 140000 is block 1. The
  // result is 1 for bad, 0 for good and -1 for an error.
  return img.geo.is_bad(static_cast<uint32_t>(offset / img.geo.erase_size)) ? 1 : 0;
}

int nand_mark_bad(int fd, uint64_t offset) {
  if (check_writable(fd) != 0) return -1;
  Image img;
  NandFaults faults;
  if (open_image(fd, &img) != 0 || nand_faults_load(fd, &faults) != 0) return -1;
  if (offset >= img.size) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t b = static_cast<uint32_t>(offset / img.geo.erase_size);
  if (!img.geo.is_bad(b)) {
    auto &bad = img.geo.bad_blocks;
    // Inserting at the lower bound keeps the list ascending: adding 4 to 1, 7 gives 1, 4, 7.
    bad.insert(std::lower_bound(bad.begin(), bad.end(), b), b);
    if (nand_geometry_store(fd, img.geo) != 0) return -1;
  } else {
    // The partition counts every mark that succeeds, this one too.
    EccCounts counts;
    if (load_ecc(fd, &counts) != 0) return -1;
    ++counts.remarked;
    if (store_ecc(fd, counts) != 0) return -1;
  }
  // Entries of every kind go, in line with nand_set_faults, which accepts no entry for a bad
  // block.
  if (faults.forget(b, true) && store_faults(fd, faults) != 0) return -1;
  return 0;
}

int nand_erase(int fd, uint64_t start, uint64_t length) {
  if (check_writable(fd) != 0) return -1;
  Image img;
  if (open_image(fd, &img) != 0) return -1;
  const uint64_t es = img.geo.erase_size;
  NandFaults faults;
  if (nand_faults_load(fd, &faults) != 0) return -1;
  // Comparing length with the space left after start avoids computing start + length, which could
  // wrap around for huge values. The first test keeps that subtraction from going below zero.
  if (start > img.size || length > img.size - start || start % es != 0 || length % es != 0) {
    errno = EINVAL;
    return -1;
  }
  for (uint64_t at = start; at < start + length; at += es) {
    // Tested before count_operation, so a refused block uses up neither wear nor the power-cut
    // count. Blocks erased earlier in the same request stay erased.
    if (img.geo.is_bad(static_cast<uint32_t>(at / es))) {
      errno = EIO;
      return -1;
    }
    const uint32_t b = static_cast<uint32_t>(at / es);
    const uint64_t ps = img.geo.page_size;
    // Comes before the fault test, so a power cut wins over a failing block. Half of a 131072-byte
    // block is 65536 bytes, and only the pages in that half lose their broken-ECC record.
    if (count_operation(fd, &faults)) {
      if (fill_erased(fd, at, es / 2) == 0) forget_pages(fd, ps, at, es / 2);
      lose_power(fd);
    }
    if (faults.erase_fails(b)) {
      if (fill_erased(fd, at, es / 2) == 0) forget_pages(fd, ps, at, es / 2);
      errno = EIO;
      return -1;
    }
    if (fill_erased(fd, at, es) != 0 || forget_pages(fd, ps, at, es) != 0) return -1;
    // Erasing clears only the euclean and ebadmsg entries; erase-fail, program-fail and wear
    // remain. The attribute is rewritten only when something was dropped.
    if (faults.forget(b, false) && store_faults(fd, faults) != 0) return -1;
  }
  return 0;
}

long nand_read(int fd, void *buf, size_t len) {
  NandFaults faults;
  std::vector<uint64_t> pages;
  if (nand_faults_load(fd, &faults) != 0 || load_pages(fd, &pages) != 0) return -1;
  // With nothing that could count as an error, the read goes straight through without needing the
  // geometry.
  if (faults.euclean.empty() && faults.ebadmsg.empty() && pages.empty()) return read(fd, buf, len);
  NandGeometry geo;
  if (nand_geometry_load(fd, &geo) != 0) return -1;
  // Taken before the read, which moves the position; the blocks and pages reached are worked out
  // from here.
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return -1;
  ssize_t n = read(fd, buf, len);
  if (n <= 0) return n;
  // The range ends at the last byte really read, so 131072 bytes from offset 0 reach block 0 only
  // and not the next one.
  const uint64_t from = static_cast<uint64_t>(at), to = from + static_cast<uint64_t>(n) - 1;
  const uint64_t first = from / geo.erase_size, last = to / geo.erase_size;
  const uint32_t corrected = count_in(faults.euclean, first, last);
  // The two searches count the listed pages between the first and last page read. With pages 3, 4
  // and 9 listed, a read over pages 4 to 9 counts 2.
  const auto reprogrammed = std::lower_bound(pages.begin(), pages.end(), from / geo.page_size);
  const uint32_t failed = count_in(faults.ebadmsg, first, last) +
                          static_cast<uint32_t>(std::upper_bound(reprogrammed, pages.end(), to / geo.page_size) - reprogrammed);
  if (corrected + failed > 0) {
    EccCounts stats;
    if (load_ecc(fd, &stats) != 0) return -1;
    stats.corrected += corrected;
    stats.failed += failed;
    if (store_ecc(fd, stats) != 0) return -1;
  }
  return n;
}

int nand_get_ecc_stats(int fd, mtd_ecc_stats *stats) {
  NandGeometry geo;
  EccCounts counts;
  if (nand_geometry_load(fd, &geo) != 0 || load_ecc(fd, &counts) != 0) return -1;
  *stats = mtd_ecc_stats{};
  stats->corrected = counts.corrected;
  stats->failed = counts.failed;
  stats->badblocks = static_cast<uint32_t>(geo.bad_blocks.size()) + counts.remarked;
  stats->bbtblocks = 0;
  return 0;
}

long nand_write(int fd, const void *buf, size_t len) {
  Image img;
  if (open_image(fd, &img) != 0) return -1;
  off_t cur = lseek(fd, 0, SEEK_CUR);
  if (cur < 0) return -1;
  const uint64_t pos = static_cast<uint64_t>(cur);
  // As the character device: the end first, then nothing to do, then whole pages.
  if (pos >= img.size) {
    errno = ENOSPC;
    return -1;
  }
  if (len == 0) return 0;
  // A write running past the end is shortened to fit, and the page check below applies to the
  // shortened length. The caller learns of it from the returned count.
  len = static_cast<size_t>(std::min<uint64_t>(len, img.size - pos));
  const uint64_t es = img.geo.erase_size, ps = img.geo.page_size;
  if (pos % ps != 0 || len % ps != 0) {
    errno = EINVAL;
    return -1;
  }
  // Looks at every block the request touches before programming anything, so a bad block later in
  // the range leaves the earlier ones unchanged.
  for (uint64_t b = pos / es; b <= (pos + len - 1) / es; ++b) {
    if (img.geo.is_bad(static_cast<uint32_t>(b))) {
      errno = EIO;
      return -1;
    }
  }
  NandFaults faults;
  if (nand_faults_load(fd, &faults) != 0) return -1;
  auto *data = static_cast<const unsigned char *>(buf);
  // One call counts as one operation however many blocks it spans, unlike nand_erase, which counts
  // each block.
  if (count_operation(fd, &faults)) {
    uint64_t pages = (len + ps - 1) / ps;
    // The page count is halved rounding down: 5 pages of 2048 bytes program 2, and a single page
    // programs none.
    program(fd, ps, pos, data, static_cast<size_t>(std::min<uint64_t>(len, pages / 2 * ps)));
    lose_power(fd);
  }
  // Goes in ascending order and stops at the first failing block, so nothing after that block is
  // programmed.
  for (uint64_t b = pos / es; b <= (pos + len - 1) / es; ++b) {
    if (!faults.program_fails(static_cast<uint32_t>(b))) continue;
    // Pages go out in order: the request's pages up to B, then half of its pages in B.
    const uint64_t from = std::max(pos, b * es), to = std::min(pos + len, (b + 1) * es);
    const uint64_t pages = (to - from + ps - 1) / ps;
    // Example with 2048-byte pages and 131072-byte blocks: 10 pages at offset 122880 put 4 in
    // block 0 and 6 in block 1. If block 1 fails, 8192 + 6144 bytes are programmed, which is 7
    // pages. The file position stays where it was.
    program(fd, ps, pos, data, static_cast<size_t>(from - pos + std::min(to - from, pages / 2 * ps)));
    errno = EIO;
    return -1;
  }
  if (program(fd, ps, pos, data, len) != 0) return -1;
  // program uses pread and pwrite, which leave the file position alone, so it is moved here as a
  // plain write would do.
  if (lseek(fd, static_cast<off_t>(pos + len), SEEK_SET) < 0) return -1;
  return static_cast<long>(len);
}

extern "C" const FlashFileOps *flash_file_ops_model() {
  // The entries are positional and must follow the member order of FlashFileOps. The table is
  // static, so the returned pointer stays valid after the call.
  static const FlashFileOps ops = {nand_get_info, nand_get_bad_block, nand_mark_bad, nand_erase,
                                   nand_get_ecc_stats, nand_read, nand_write};
  return &ops;
}
