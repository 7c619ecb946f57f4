// flashimg: creates, fills, inspects and dumps the NAND partition images of the
// simulated device (geometry, bad blocks and flash faults kept with the image),
// and arms their power cuts and faults.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "devices/flash_seam.h"
#include "devices/nand_model.h"

namespace {

constexpr const char *kUsage =
    "usage: flashimg --help\n"
    "       flashimg create IMAGE SIZE [--erase-size N] [--page-size N] [--oob-size N] [--bad B,B...]\n"
    "       flashimg write IMAGE INPUT     write INPUT from logical offset 0, bad blocks skipped,\n"
    "                                      the last block padded with 0xFF\n"
    "       flashimg dump IMAGE [OUTPUT]   logical content (good blocks only) to OUTPUT or stdout\n"
    "       flashimg info IMAGE            geometry, bad-block table and fault table\n"
    "       flashimg powercut IMAGE N      cut power at the Nth erase or program (0 disarms)\n"
    "       flashimg fault IMAGE FAULTS    replace the fault table with FAULTS (\"\" clears it)\n"
    "SIZE and N take a K or M suffix; numbers may be hexadecimal (0x...).\n"
    "FAULTS: space-separated KIND=B/B... with physical block numbers B, KIND one of\n"
    "  erase-fail    erasing B fails (EIO), half of B erased\n"
    "  program-fail  writing into B fails (EIO), half of the request's pages in B written\n"
    "  wear          B@N: erase and program of B fail from the image's Nth erase or\n"
    "                program on (N counts down in the table; 0: worn out)\n"
    "  euclean       reads of B report corrected bitflips (EUCLEAN), data right,\n"
    "                until B is erased\n"
    "  ebadmsg       reads of B report an uncorrectable error (EBADMSG); one bit of B\n"
    "                is flipped in the image until B is erased\n"
    "  e.g. flashimg fault mtd2 \"erase-fail=3/9 wear=5@10 ebadmsg=8\"\n";

int fail(const char *what, const std::string &arg) {
  std::fprintf(stderr, "flashimg: %s %s: %s\n", what, arg.c_str(), errno ? strerror(errno) : "invalid");
  return 1;
}

bool parse_size(std::string_view s, uint64_t *out) {
  if (s.empty()) return false;
  uint64_t mult = 1;
  if (s.back() == 'K' || s.back() == 'k') mult = 1024;
  if (s.back() == 'M' || s.back() == 'm') mult = 1024 * 1024;
  if (mult != 1) s.remove_suffix(1);
  std::string text(s);
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno || end == text.c_str() || *end || text[0] == '-') return false;
  if (v > UINT64_MAX / mult) return false;
  *out = v * mult;
  return true;
}

bool parse_u32(std::string_view s, uint32_t *out) {
  uint64_t v;
  if (!parse_size(s, &v) || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

struct Image {
  int fd = -1;
  NandGeometry geo;
  mtd_info_user info{};
  ~Image() {
    if (fd >= 0) close(fd);
  }
  bool open(const std::string &path, int flags) {
    errno = 0;
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
    return fd >= 0 && nand_geometry_load(fd, &geo) == 0 && flash_get_info(fd, &info) == 0;
  }
  uint32_t blocks() const { return info.size / info.erasesize; }
};

int cmd_create(int argc, char **argv) {
  if (argc < 2) return std::fputs(kUsage, stderr), 2;
  std::string path = argv[0];
  uint64_t size;
  errno = 0;
  if (!parse_size(argv[1], &size)) return fail("bad size", argv[1]);
  NandGeometry g;
  for (int i = 2; i < argc; i += 2) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return fail("missing value for", opt);
    std::string val = argv[i + 1];
    bool ok = true;
    if (opt == "--erase-size") ok = parse_u32(val, &g.erase_size);
    else if (opt == "--page-size") ok = parse_u32(val, &g.page_size);
    else if (opt == "--oob-size") ok = parse_u32(val, &g.oob_size);
    else if (opt == "--bad") {
      std::string_view rest = val;
      while (ok && !rest.empty()) {
        size_t comma = rest.find(',');
        uint32_t b;
        ok = parse_u32(rest.substr(0, comma), &b);
        if (ok) g.bad_blocks.push_back(b);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else {
      return fail("unknown option", opt);
    }
    if (!ok) return fail("bad value for", opt);
  }
  // Round trip through the attribute's text, which checks the geometry.
  NandGeometry checked;
  if (!nand_geometry_parse(nand_geometry_format(g), &checked)) return fail("inconsistent geometry for", path);
  if (size % checked.erase_size != 0) return fail("size is not whole erase blocks:", argv[1]);
  for (uint32_t b : checked.bad_blocks)
    if (uint64_t{b} * checked.erase_size >= size) return fail("bad block past the end:", std::to_string(b));
  if (nand_image_create(path.c_str(), size, checked) != 0) return fail("cannot create", path);
  return 0;
}

int cmd_write(int argc, char **argv) {
  if (argc != 2) return std::fputs(kUsage, stderr), 2;
  Image img;
  if (!img.open(argv[0], O_RDWR)) return fail("cannot open image", argv[0]);
  FILE *in = std::fopen(argv[1], "rb");
  if (!in) return fail("cannot open", argv[1]);
  std::vector<unsigned char> block(img.info.erasesize);
  uint32_t phys = 0;
  int rc = 0;
  for (;;) {
    size_t n = std::fread(block.data(), 1, block.size(), in);
    if (n == 0) break;
    std::fill(block.begin() + static_cast<long>(n), block.end(), 0xFF);
    while (phys < img.blocks() && img.geo.is_bad(phys)) ++phys;
    if (phys >= img.blocks()) {
      errno = ENOSPC;
      rc = fail("input does not fit the good blocks of", argv[0]);
      break;
    }
    erase_info_user e{phys * img.info.erasesize, img.info.erasesize};
    if (flash_erase(img.fd, &e) != 0 || lseek(img.fd, e.start, SEEK_SET) < 0 ||
        flash_write(img.fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      rc = fail("cannot write block of", argv[0]);
      break;
    }
    ++phys;
    if (n < block.size()) break;
  }
  std::fclose(in);
  return rc;
}

int cmd_dump(int argc, char **argv) {
  if (argc < 1 || argc > 2) return std::fputs(kUsage, stderr), 2;
  Image img;
  if (!img.open(argv[0], O_RDONLY)) return fail("cannot open image", argv[0]);
  FILE *out = argc == 2 ? std::fopen(argv[1], "wb") : stdout;
  if (!out) return fail("cannot create", argv[1]);
  std::vector<unsigned char> block(img.info.erasesize);
  int rc = 0;
  for (uint32_t b = 0; b < img.blocks() && rc == 0; ++b) {
    if (img.geo.is_bad(b)) continue;
    if (pread(img.fd, block.data(), block.size(), off_t{b} * block.size()) != static_cast<ssize_t>(block.size()) ||
        std::fwrite(block.data(), 1, block.size(), out) != block.size())
      rc = fail("cannot copy block of", argv[0]);
  }
  if (out != stdout && std::fclose(out) != 0) rc = fail("cannot write", argv[1]);
  return rc;
}

int cmd_info(int argc, char **argv) {
  if (argc != 1) return std::fputs(kUsage, stderr), 2;
  Image img;
  if (!img.open(argv[0], O_RDONLY)) return fail("cannot open image", argv[0]);
  std::printf("size: %u\nerasesize: %u\nwritesize: %u\noobsize: %u\nblocks: %u\nbad blocks:",
              img.info.size, img.info.erasesize, img.info.writesize, img.info.oobsize, img.blocks());
  for (uint32_t b : img.geo.bad_blocks) std::printf(" %u", b);
  std::printf("\n");
  NandFaults faults;
  if (nand_faults_load(img.fd, &faults) != 0) return fail("malformed fault table of", argv[0]);
  std::string table = nand_faults_format(faults);
  std::printf("faults:%s%s\n", table.empty() ? "" : " ", table.c_str());
  return 0;
}

int cmd_powercut(int argc, char **argv) {
  uint32_t n;
  if (argc != 2) return std::fputs(kUsage, stderr), 2;
  if (!parse_u32(argv[1], &n)) return fail("bad count", argv[1]);
  if (nand_set_power_cut(argv[0], n) != 0) return fail("cannot arm", argv[0]);
  return 0;
}

int cmd_fault(int argc, char **argv) {
  if (argc != 2) return std::fputs(kUsage, stderr), 2;
  NandFaults faults;
  std::string why;
  if (!nand_faults_parse(argv[1], &faults, &why) || nand_set_faults(argv[0], faults, &why) != 0) {
    if (!why.empty()) {
      std::fprintf(stderr, "flashimg: fault table for %s: %s\n", argv[0], why.c_str());
      return 1;
    }
    return fail("cannot set the fault table of", argv[0]);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return std::fputs(kUsage, stderr), 2;
  std::string_view cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") return std::fputs(kUsage, stdout) < 0;
  argc -= 2;
  argv += 2;
  if (cmd == "create") return cmd_create(argc, argv);
  if (cmd == "write") return cmd_write(argc, argv);
  if (cmd == "dump") return cmd_dump(argc, argv);
  if (cmd == "info") return cmd_info(argc, argv);
  if (cmd == "powercut") return cmd_powercut(argc, argv);
  if (cmd == "fault") return cmd_fault(argc, argv);
  std::fputs(kUsage, stderr);
  return 2;
}
