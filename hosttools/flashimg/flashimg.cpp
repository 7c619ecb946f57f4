// flashimg: creates, fills, inspects and dumps the NAND partition images of the
// simulated device (geometry, bad blocks and flash faults kept with the image),
// and arms their power cuts and faults.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "devices/flash_seam.h"
#include "devices/nand_model.h"
#include "hosttools/toolcli/tool_cli.h"

namespace {

constexpr const char *kUsage =
    "usage: flashimg --help | --version\n"
    "       flashimg create IMAGE SIZE [--erase-size N] [--page-size N] [--oob-size N] [--bad B/B...]\n"
    "       flashimg write IMAGE INPUT     write INPUT from logical offset 0, bad blocks skipped,\n"
    "                                      the last block padded with 0xFF; an INPUT larger than\n"
    "                                      the good blocks is refused before anything is written\n"
    "       flashimg dump IMAGE [OUTPUT]   logical content (good blocks only) to OUTPUT or stdout\n"
    "       flashimg info IMAGE            geometry, bad-block table and fault table\n"
    "       flashimg powercut IMAGE N      cut power at the Nth erase or program (0 disarms)\n"
    "       flashimg fault IMAGE FAULTS    replace the fault table with FAULTS (\"\" clears it)\n"
    "SIZE and N take a K or M suffix; numbers may be hexadecimal (0x...). Defaults: erase\n"
    "128K, page 2K, oob 64. Bad blocks are physical block numbers ('/' or ',' between them).\n"
    "The geometry, bad blocks, faults and power cut are extended attributes of IMAGE: copy\n"
    "it with cp --preserve=xattr (a plain cp leaves a file that is no longer an image).\n"
    "FAULTS: space-separated KIND=B/B... with physical block numbers B, KIND one of\n"
    "  erase-fail    erasing B fails (EIO), half of B erased\n"
    "  program-fail  writing into B fails (EIO), half of the request's pages in B written\n"
    "  wear          B@N: erase and program of B fail from the image's Nth erase or\n"
    "                program on (N counts down in the table; 0: worn out)\n"
    "  euclean       reads of B give the right data and count a corrected bitflip\n"
    "                in the ECC statistics (ECCGETSTATS), until B is erased\n"
    "  ebadmsg       reads of B count an uncorrectable error in the ECC statistics;\n"
    "                one bit of B is flipped in the image until B is erased\n"
    "  e.g. flashimg fault mtd2 \"erase-fail=3/9 wear=5@10 ebadmsg=8\"\n";

// A failing system call: its error follows.
int fail(const char *what, const std::string &arg) {
  // A callee can fail without setting errno; with errno at 0 the message ends in "failed", since
  // strerror(0) would read as success.
  std::fprintf(stderr, "flashimg: %s %s: %s\n", what, arg.c_str(), errno ? strerror(errno) : "failed");
  return 1;
}

// A rule of the command line broken (status 2) or of the input (status 1): the
// message says which.
int refuse(const std::string &why, int status = 1) {
  std::fprintf(stderr, "flashimg: %s\n", why.c_str());
  return status;
}
int bad_argument(const std::string &why) { return toolcli::usage_error("flashimg", why); }
int wrong_arguments(const char *form) { return bad_argument(std::string("usage: flashimg ").append(form)); }

// Feeds only the message for an unknown command. The dispatch in main compares the names itself,
// so a new command has to be added in both places.
constexpr std::string_view kCommands[] = {"create", "write", "dump", "info", "powercut", "fault"};

// Empty when s is a number (decimal or 0x hexadecimal) with an optional K or M
// suffix; else why not.
std::string parse_size(std::string_view s, uint64_t *out) {
  // Taken before the suffix is cut off, so that messages show the argument as it was typed: '-8K',
  // not '-8'.
  const std::string quoted = "'" + std::string(s) + "'";
  if (s.empty()) return "an empty number";
  uint64_t mult = 1;
  if (s.back() == 'K' || s.back() == 'k') mult = 1024;
  if (s.back() == 'M' || s.back() == 'm') mult = 1024 * 1024;
  // A lone "K" leaves empty text here, which strtoull then fails to convert, so it is reported as
  // not a number.
  if (mult != 1) s.remove_suffix(1);
  std::string text(s);
  // strtoull takes a leading minus and returns the negated value as a huge unsigned one, so the
  // sign has to be turned away before the call.
  if (!text.empty() && text[0] == '-') return quoted + " is negative";
  char *end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base: 0x800 is 2048, and a leading 0 means octal, so 010 is
  // 8.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // *end catches whatever follows the digits: "2G" stops at the G, because only K and M were
  // stripped.
  if (end == text.c_str() || *end)
    return quoted + " is not a number with an optional K or M suffix";
  // errno reports a number beyond 64 bits; the division tests the product before it is formed, as
  // v * mult would wrap silently. For M the largest v is 17592186044415.
  if (errno || v > UINT64_MAX / mult) return quoted + " is too large";
  *out = v * mult;
  return {};
}

// Sizes, block numbers and counts all come through here, so the suffix works for each: --bad 1K
// names block 1024. Returns the reason on failure and leaves *out untouched then; 4096M is
// 4294967296, one more than fits.
std::string parse_u32(std::string_view s, uint32_t *out) {
  uint64_t v;
  std::string why = parse_size(s, &v);
  if (!why.empty()) return why;
  if (v > UINT32_MAX) return "'" + std::string(s) + "' is larger than 4 GiB - 1";
  *out = static_cast<uint32_t>(v);
  return {};
}

// Only a file that carries a geometry is an image; the flash model would take
// any other file for one of the default geometry.
bool has_geometry(int fd) { return fgetxattr(fd, kNandAttr, nullptr, 0) >= 0; }

// An open image with its geometry, as the stored attribute gives it (geo) and as the flash calls
// report it (info). It owns fd and closes it on every return path of a command. Keep it a local: a
// copy would close the same descriptor a second time.
struct Image {
  int fd = -1;
  NandGeometry geo;
  mtd_info_user info{};
  ~Image() {
    if (fd >= 0) close(fd);
  }
  // 0, or the exit status after the message.
  int open(const std::string &path, int flags) {
    // Cleared so that a later failure that sets no errno is not reported with an error left over
    // from earlier work.
    errno = 0;
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return fail("cannot open image", path);
    if (!has_geometry(fd))
      return refuse(path + " is not a flash image: it has no NAND geometry (made by flashimg create? "
                    "copied without cp --preserve=xattr?)");
    if (nand_geometry_load(fd, &geo) != 0 || flash_get_info(fd, &info) != 0)
      return fail("cannot read the geometry of", path);
    return 0;
  }
  // Counts physical blocks, bad ones included: 8192 bytes of 2048-byte blocks are 4. Callers leave
  // out the bad ones with geo.is_bad.
  uint32_t blocks() const { return info.size / info.erasesize; }
};

// Every check on the arguments runs before nand_image_create, so a refused command leaves no file
// behind. The order of the checks matters too: each divisor is known to be non-zero before it is
// used.
int cmd_create(int argc, char **argv) {
  if (argc < 2) return wrong_arguments("create IMAGE SIZE [--erase-size N] [--page-size N] [--oob-size N] [--bad B/B...]");
  std::string path = argv[0];
  uint64_t size;
  if (std::string why = parse_size(argv[1], &size); !why.empty()) return bad_argument("size: " + why);
  NandGeometry g;
  for (int i = 2; i < argc; i += 2) {
    std::string opt = argv[i];
    // The name is checked before its value is looked for, so an unknown option at the end of the
    // line is reported as unknown and not as lacking a value.
    if (opt != "--erase-size" && opt != "--page-size" && opt != "--oob-size" && opt != "--bad")
      return bad_argument("unknown option '" + opt + "'");
    if (i + 1 >= argc) return bad_argument(opt + " needs a value");
    std::string val = argv[i + 1];
    std::string why;
    if (opt == "--erase-size") why = parse_u32(val, &g.erase_size);
    else if (opt == "--page-size") why = parse_u32(val, &g.page_size);
    else if (opt == "--oob-size") why = parse_u32(val, &g.oob_size);
    else {
      std::string_view rest = val;
      // Takes one number per turn: "1/4" adds 1, then 4. A trailing separator leaves nothing and
      // ends the loop, while "1//4" stops with an empty number. A repeated --bad adds to the list.
      while (why.empty() && !rest.empty()) {
        size_t sep = rest.find_first_of("/,");
        uint32_t b;
        why = parse_u32(rest.substr(0, sep), &b);
        if (why.empty()) g.bad_blocks.push_back(b);
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
      }
    }
    if (!why.empty()) return bad_argument(opt + ": " + why);
  }
  // A power of two has one bit set, so clearing its lowest bit gives 0: 512 & 511 is 0, 500 & 499
  // is 496. Zero would pass that test and then be the divisor below, so it is refused by itself.
  if (g.page_size == 0 || (g.page_size & (g.page_size - 1)) != 0)
    return bad_argument("page size " + std::to_string(g.page_size) + " is not a power of two");
  if (g.erase_size == 0 || g.erase_size % g.page_size != 0)
    return bad_argument("erase size " + std::to_string(g.erase_size) + " is not a whole number of pages (" +
                  std::to_string(g.page_size) + " bytes)");
  // Round trip through the attribute's text, which checks the rest.
  NandGeometry checked;
  if (!nand_geometry_parse(nand_geometry_format(g), &checked))
    return bad_argument("inconsistent geometry for " + path);
  if (size == 0) return bad_argument("size 0: an image holds at least one erase block");
  if (size % checked.erase_size != 0)
    return bad_argument("size " + std::string(argv[1]) + " is not a whole number of erase blocks (" +
                  std::to_string(checked.erase_size) + " bytes)");
  // mtd_info_user holds the size in 32 bits.
  if (size > UINT32_MAX)
    return bad_argument("size " + std::string(argv[1]) + " is larger than an MTD partition can be (4 GiB - 1)");
  // The start of the block is computed in 64 bits: block 2097152 of 2048 bytes starts at
  // 4294967296, which 32 bits would wrap to 0 and let through.
  for (uint32_t b : checked.bad_blocks)
    if (uint64_t{b} * checked.erase_size >= size)
      return bad_argument("bad block " + std::to_string(b) + " is past the end (the image has " +
                    std::to_string(size / checked.erase_size) + " blocks)");
  // Creates from checked, not g, so the image gets the geometry as the parser read it back.
  if (nand_image_create(path.c_str(), size, checked) != 0) return fail("cannot create", path);
  return 0;
}

// Erases and programs one block at a time, only as far as the input reaches: later blocks keep
// their old contents, and an empty input changes nothing. A flash error midway ends the command
// with the earlier blocks already replaced.
int cmd_write(int argc, char **argv) {
  if (argc != 2) return wrong_arguments("write IMAGE INPUT");
  Image img;
  if (int rc = img.open(argv[0], O_RDWR)) return rc;
  // The whole input first: one that does not fit must leave the image as it was.
  std::vector<unsigned char> data;
  {
    FILE *in = std::fopen(argv[1], "rb");
    if (!in) return fail("cannot open", argv[1]);
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) data.insert(data.end(), buf, buf + n);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and
    // has to be asked before fclose ends the stream.
    bool bad = std::ferror(in);
    std::fclose(in);
    if (bad) return fail("cannot read", argv[1]);
  }
  // Capacity counts good blocks only: an 8K image of 2K blocks with one bad takes 6144 bytes.
  uint64_t good = 0;
  for (uint32_t b = 0; b < img.blocks(); ++b) good += img.geo.is_bad(b) ? 0 : img.info.erasesize;
  if (data.size() > good)
    return refuse(std::string(argv[1]) + " (" + std::to_string(data.size()) + " bytes) does not fit the " +
                  std::to_string(good) + " bytes of good blocks of " + argv[0] + ": nothing written");
  std::vector<unsigned char> block(img.info.erasesize);
  uint32_t phys = 0;
  // at walks the input and phys the image. With block 1 bad, 5120 bytes go to blocks 0, 2 and 3.
  // The capacity check above guarantees that the skip loop inside finds a good block before the
  // end of the image.
  for (size_t at = 0; at < data.size(); at += block.size(), ++phys) {
    size_t n = std::min(block.size(), data.size() - at);
    std::copy_n(data.begin() + static_cast<long>(at), n, block.begin());
    // The buffer still holds the previous block, so the tail is overwritten: with 1024 bytes left
    // of a 2048-byte block, bytes 1024 to 2047 become 0xFF, the erased state.
    std::fill(block.begin() + static_cast<long>(n), block.end(), 0xFF);
    while (img.geo.is_bad(phys)) ++phys;
    erase_info_user e{phys * img.info.erasesize, img.info.erasesize};
    // Programming NAND can only clear bits, so the block is erased first. flash_write takes no
    // offset and starts at the file position, hence the lseek. A short write counts as a failure.
    if (flash_erase(img.fd, &e) != 0 || lseek(img.fd, e.start, SEEK_SET) < 0 ||
        flash_write(img.fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
      return fail("cannot write block of", argv[0]);
  }
  return 0;
}

// Reads the image with plain pread, not through the flash calls, so the output is the bytes as
// stored, a bit flipped by ebadmsg included. Whole blocks come out, padding too: 5120 bytes
// written into 2K blocks are dumped as 6144.
int cmd_dump(int argc, char **argv) {
  if (argc < 1 || argc > 2) return wrong_arguments("dump IMAGE [OUTPUT]");
  Image img;
  if (int rc = img.open(argv[0], O_RDONLY)) return rc;
  FILE *out = argc == 2 ? std::fopen(argv[1], "wb") : stdout;
  if (!out) return fail("cannot create", argv[1]);
  std::vector<unsigned char> block(img.info.erasesize);
  int rc = 0;
  // A failed copy ends the loop through rc instead of returning, so that the output is still
  // closed below.
  for (uint32_t b = 0; b < img.blocks() && rc == 0; ++b) {
    if (img.geo.is_bad(b)) continue;
    if (pread(img.fd, block.data(), block.size(), off_t{b} * block.size()) != static_cast<ssize_t>(block.size()) ||
        std::fwrite(block.data(), 1, block.size(), out) != block.size())
      rc = fail("cannot copy block of", argv[0]);
  }
  // fclose flushes what stdio still buffers, so a full disk may show up only here. stdout is left
  // open.
  if (out != stdout && std::fclose(out) != 0) rc = fail("cannot write", argv[1]);
  return rc;
}

int cmd_info(int argc, char **argv) {
  if (argc != 1) return wrong_arguments("info IMAGE");
  Image img;
  if (int rc = img.open(argv[0], O_RDONLY)) return rc;
  std::printf("size: %u\nerasesize: %u\nwritesize: %u\noobsize: %u\nblocks: %u\nbad blocks:",
              img.info.size, img.info.erasesize, img.info.writesize, img.info.oobsize, img.blocks());
  for (uint32_t b : img.geo.bad_blocks) std::printf(" %u", b);
  std::printf("\n");
  NandFaults faults;
  // Loaded after the geometry is printed: a malformed table gives status 1 but leaves those lines
  // on stdout.
  if (nand_faults_load(img.fd, &faults) != 0) return fail("malformed fault table of", argv[0]);
  std::string table = nand_faults_format(faults);
  std::printf("faults:%s%s\n", table.empty() ? "" : " ", table.c_str());
  return 0;
}

// Opens no Image: the path goes straight to the flash model, which keeps the count in an attribute
// of the file.
int cmd_powercut(int argc, char **argv) {
  uint32_t n;
  if (argc != 2) return wrong_arguments("powercut IMAGE N");
  if (std::string why = parse_u32(argv[1], &n); !why.empty()) return bad_argument("count: " + why);
  if (nand_set_power_cut(argv[0], n) != 0) return fail("cannot arm", argv[0]);
  return 0;
}

int cmd_fault(int argc, char **argv) {
  if (argc != 2) return wrong_arguments("fault IMAGE FAULTS");
  NandFaults faults;
  std::string why;
  // Parsing sees the text alone; only nand_set_faults knows the image and can refuse a block past
  // its end. A filled why is a broken rule of the table; an empty one means a system call failed,
  // and errno tells the rest.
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
  if (argc < 2) return bad_argument("no command given");
  std::string_view cmd = argv[1];
  // The comparison is the exit status: 0 when the text was written, 1 when fputs failed.
  if (cmd == "--help" || cmd == "-h") return std::fputs(kUsage, stdout) < 0;
  if (cmd == "--version")
    return toolcli::print_version("flashimg",
                                  "writes NAND partition images: geometry and bad blocks in the extended attribute "
                                  "user.nand, flash faults in user.nand.faults");
  // From here argv[0] is the first argument after the command name, as the cmd_ functions expect.
  argc -= 2;
  argv += 2;
  if (cmd == "create") return cmd_create(argc, argv);
  if (cmd == "write") return cmd_write(argc, argv);
  if (cmd == "dump") return cmd_dump(argc, argv);
  if (cmd == "info") return cmd_info(argc, argv);
  if (cmd == "powercut") return cmd_powercut(argc, argv);
  if (cmd == "fault") return cmd_fault(argc, argv);
  // Tested after the commands, so a mistyped option is not reported as an unknown command.
  if (cmd.starts_with("-")) return bad_argument(std::string("unknown option '").append(cmd).append("'"));
  return toolcli::unknown_command("flashimg", cmd, kCommands);
}
