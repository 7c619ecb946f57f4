/*
 * Checks an update package against the old firmware on the host and reports whether an
 * installation would go through. dry_run reads the package, opens the old firmware as either an
 * image folder or a device root, runs the package-wide checks, then checks each listed partition
 * that the package carries, recovery pass first. Context is the shared state: it keeps the images
 * and trees that earlier entries produced, so a later entry starts from them and the order of the
 * passes matters. Failed costs one partition its result, caught in check_partition, while
 * PackageError ends the whole run. dryrun_command turns arguments into options, prints the report
 * and maps the outcome to an exit status.
 */
#include "hosttools/pkgbuild/dryrun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/unique_fd.h"
#include "hosttools/pkgbuild/layout.h"
#include "hosttools/pkgbuild/signing.h"
#include "hosttools/pkgbuild/tree_fit.h"
#include "hosttools/treediff/filelist.h"
#include "hosttools/treediff/patch_way.h"
#include "hosttools/treediff/quiet_stdout.h"
#include "hosttools/treediff/tree.h"
#include "hosttools/treediff/treediff.h"
#include "installer/driver/update_driver.h"
#include "installer/driver/verify.h"
#include "installer/package/delta_format.h"
#include "installer/package/package_signature.h"
#include "installer/package/signature.h"
#include "installer/patch/bspatch.h"
#include "installer/patch/imgpatch.h"
#include "installer/patch/lzma_adapter.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"
#include "simdevice/state/device_state.h"

namespace pkgcheck {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

// One partition's failed check; the message says which and why.
class Failed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string in_quotes(const std::string &s) { return "\"" + s + "\""; }

// Stream buffer iterators skip no whitespace, so binary content arrives unchanged, and an empty
// file gives an empty result, not a failure. The caller's "what" leads the message, so the report
// says which role the file had.
Bytes read_whole(const std::string &path, const std::string &what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failed(what + " " + path + ": cannot read: " + std::strerror(errno));
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Picks the largest unit that divides the size exactly, so nothing is rounded: 1048576 gives "1
// MiB", 131072 gives "128 KiB" and 1536 stays "1536 bytes". Zero divides by both units and is kept
// out of them, giving "0 bytes".
std::string kib(uint64_t bytes) {
  if (bytes % (1u << 20) == 0 && bytes != 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % 1024 == 0 && bytes != 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The file-system name of a recovery pass entry "NAME--rec--".
std::string real_name(const std::string &name) {
  // The length test is strict, so a name that is nothing but the suffix comes back whole instead
  // of empty. For example, "boot--rec--" gives "boot", and "boot" is returned as it is.
  static const std::string suffix = "--rec--";
  if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  return name;
}

// ---- the installer's appliers on the host ----

// The appliers report through the installer's log, whose file is a device
// path: the dry run keeps the log on the console, and the console quiet while
// they run, as its report goes there. A failure's reason comes back from the
// applier itself.
class Appliers {
 public:
  // Makes a private scratch folder for the run. An empty TMPDIR counts as unset, which keeps the
  // folder from landing in the root directory.
  Appliers() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fota-dryrun.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp wants a writable C string and replaces the X characters in place; the vector copied
    // from the string has no terminator until this adds one.
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
      throw PackageError("cannot create a scratch folder " + pattern + ": " + std::strerror(errno));
    dir_ = buf.data();
    fota_log_to_file(nullptr);
  }
  // The error_code overload reports a failed removal through ec, so nothing is thrown out of the
  // destructor, which would end the process.
  ~Appliers() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Two copies would name the same folder, and the first one destroyed would remove it under the
  // other.
  Appliers(const Appliers &) = delete;
  Appliers &operator=(const Appliers &) = delete;

  // Builds a path and creates nothing. The same few names are reused from file to file, so a
  // scratch file's content must be consumed before the next .lzma file is handled.
  std::string scratch(const std::string &name) const { return dir_ + "/" + name; }

  // Runs one applier call with its output out of the way.
  template <class Fn>
  bool call(Fn fn) {
    // The guard's lifetime covers fn() and ends with this function, also when fn throws, so
    // callers build their failure messages after it is gone.
    treediff::QuietStdout quiet;
    return fn();
  }

 private:
  std::string dir_;
};

std::string reason(const patch_failure &why) { return why.reason[0] != '\0' ? why.reason : "no reason given"; }

// Owns the malloc'ed buffer an applier hands back, so it is freed on the throwing paths as well.
// take() copies the bytes out and yields an empty result for a null buffer. Copying a HeapOut
// would free the buffer twice; keep it a local whose fields are passed by address.
struct HeapOut {
  unsigned char *data = nullptr;
  size_t size = 0;
  ~HeapOut() { std::free(data); }
  Bytes take() const { return data != nullptr ? Bytes(data, data + size) : Bytes{}; }
};

// An empty view may have a null data pointer. The appliers get the address of a static byte with
// size 0 instead, which stays valid after this returns.
const unsigned char *nonnull(ByteView b) {
  static const unsigned char none = 0;
  return b.empty() ? &none : b.data();
}

// The applier returns 0 for success, and anything else becomes a Failed carrying the applier's own
// reason. The result is a copy, as the applier's buffer goes away with "out".
Bytes apply_bsdiff(Appliers &a, ByteView old_data, ByteView patch, const std::string &what) {
  HeapOut out;
  patch_failure why;
  if (!a.call([&] {
        return ApplyBSDiffPatch(nonnull(old_data), old_data.size(), nonnull(patch), patch.size(), 0, &out.data,
                                &out.size, &why) == 0;
      }))
    throw Failed(what + " does not apply: " + reason(why));
  return out.take();
}

// Produces a single chunk of an image diff. Each call is given the whole old content and the whole
// patch, with seg choosing the chunk, so chunks can be built independently of one another.
Bytes apply_segment(Appliers &a, ByteView old_data, ByteView patch, uint32_t seg, const std::string &what) {
  HeapOut out;
  patch_failure why;
  if (!a.call([&] {
        return ApplyImagePatch(nonnull(old_data), old_data.size(), nonnull(patch), patch.size(), &out.data,
                               &out.size, static_cast<int>(seg), &why) == 0;
      }))
    throw Failed(what + ": chunk " + std::to_string(seg) + " does not apply: " + reason(why));
  return out.take();
}

// Used on an image diff's header, where offset 8 holds the split size and offset 12 the number of
// chunks. Callers check the header's length before they read.
uint32_t le32(ByteView b, size_t at) { return pkgwriter::get_le32(b, at); }

// ---- where the old firmware is ----

struct FlashInfo {
  std::string kind;  // "mtd", "kftl", "mtdblock", "fs"
  uint64_t size = 0;
  uint32_t erase_size = 0;
  uint32_t page_size = 0;
  uint64_t good_blocks = 0;  // raw NAND: blocks that may take data
  // A device fills in bad and a layout fills in margin; the other one stays 0, and "from" tells
  // fit() which of them to print.
  uint32_t bad = 0, margin = 0;
  std::string mount_type;  // a file system's, from the layout
  std::string from;  // "layout" or "device"
  // The kind a layout gives, when one is known: a device root has every kind
  // of file for every index, only a layout says which one is the partition.
  std::string layout_kind;
};

// Where the old content comes from: an image folder or a device root. Lookups report trouble with
// one name as Failed, which spoils that partition alone, whereas the constructors throw
// PackageError, since without a usable source nothing can be checked.
class OldFirmware {
 public:
  // dry_run owns the source through a pointer to this base, so destroying it needs a virtual
  // destructor.
  virtual ~OldFirmware() = default;
  // The old content of an image partition, as the installer reads it.
  virtual Bytes image(const std::string &name, uint32_t partition_type) = 0;
  virtual treediff::Tree tree(const std::string &name) = 0;
  // Nothing when this source knows no flash for it (then *why says so).
  virtual std::optional<FlashInfo> flash(const std::string &name, std::string *why) = 0;
  virtual std::string description() const = 0;
};

// Turns a layout entry into flash facts. The erase size must not be zero, as the block count
// divides by it: 8 MiB in 128 KiB blocks is 64 blocks, and a margin of 4 leaves 60 for data.
std::optional<FlashInfo> layout_flash(const pkgbuild::Layout &layout, const std::string &name, std::string *why) {
  if (const pkgbuild::LayoutPartition *p = layout.find(name)) {
    FlashInfo f;
    f.kind = pkgbuild::kind_name(p->kind);
    f.size = p->size;
    f.erase_size = static_cast<uint32_t>(p->erase);
    f.page_size = static_cast<uint32_t>(p->page);
    f.mount_type = p->mount_type;
    f.margin = static_cast<uint32_t>(p->margin);
    const uint64_t blocks = p->size / p->erase;
    // The values are unsigned, so a margin larger than the partition would wrap to a huge block
    // count; it is held at 0 instead.
    f.good_blocks = blocks > p->margin ? blocks - p->margin : 0;
    f.from = "layout";
    f.layout_kind = f.kind;
    return f;
  }
  *why = "the layout has no partition " + in_quotes(name);
  return std::nullopt;
}

// Reading a tree can throw other exception types, which check_partition does not catch. Turning
// them into Failed keeps an unreadable tree from ending the whole run.
treediff::Tree read_tree_or_fail(const std::string &path) {
  try {
    return treediff::read_tree(path);
  } catch (const std::exception &e) {
    throw Failed(std::string("old tree: ") + e.what());
  }
}

class ImagesDir : public OldFirmware {
 public:
  ImagesDir(std::string dir, pkgbuild::Layout layout) : dir_(std::move(dir)), layout_(std::move(layout)) {
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) throw PackageError("--images " + dir_ + ": not a folder");
  }
  // The partition type is ignored: one NAME.img stands for the partition however the package
  // writes it.
  Bytes image(const std::string &name, uint32_t) override { return read_whole(dir_ + "/" + name + ".img", "old image"); }
  treediff::Tree tree(const std::string &name) override {
    std::error_code ec;
    // An unpacked folder wins over an archive of the same name.
    const fs::path folder = fs::path(dir_) / name;
    if (fs::is_directory(folder, ec)) return read_tree_or_fail(folder.string());
    // An archive: NAME.tar, NAME.tar.xz, NAME.cpio.gz... the first by name.
    std::vector<std::string> found;
    // The dot in the prefixes keeps names apart, so looking for "system" does not pick up
    // "system2.tar". A folder that cannot be listed yields no entries and ends in the message
    // below.
    for (const auto &e : fs::directory_iterator(dir_, ec)) {
      const std::string file = e.path().filename().string();
      if (file.starts_with(name + ".tar") || file.starts_with(name + ".cpio")) found.push_back(e.path().string());
    }
    if (found.empty())
      throw Failed("old tree: no folder " + folder.string() + "/ and no archive " + name + ".tar* or " + name +
                   ".cpio* in " + dir_);
    // Directory order is unspecified; sorting makes the choice repeatable. With both NAME.cpio and
    // NAME.tar present, the cpio archive is taken.
    std::sort(found.begin(), found.end());
    return read_tree_or_fail(found.front());
  }
  std::optional<FlashInfo> flash(const std::string &name, std::string *why) override {
    // fit() and tree_fit() compare this reason word for word to tell "not checked" from a failure.
    // Changing the text here alone would turn each run without a layout into failed partitions.
    if (layout_.partitions.empty()) {
      *why = "no layout given";
      return std::nullopt;
    }
    return layout_flash(layout_, name, why);
  }
  std::string description() const override { return "images in " + dir_; }

 private:
  std::string dir_;
  pkgbuild::Layout layout_;
};

// A root made by simdevice/devroot, read through the simulator's own readers:
// the partition table, the device nodes of each kind, raw NAND geometry and
// bad blocks, the trees of the file systems.
class DeviceRoot : public OldFirmware {
 public:
  DeviceRoot(std::string root, pkgbuild::Layout layout) : root_(std::move(root)), layout_(std::move(layout)) {
    std::error_code ec;
    if (!fs::is_regular_file(root_ + "/proc/mtd", ec))
      throw PackageError("--device " + root_ + ": no proc/mtd: not a device root made by devroot create");
  }

  Bytes image(const std::string &name, uint32_t partition_type) override {
    const int index = simdevice::partition_index(root_, name);
    if (index < 0) throw Failed("the device has no partition " + in_quotes(name) + " in proc/mtd");
    std::string why;
    // A failure is told by a non-empty why, not by empty content, so the message must be tested
    // before the bytes are used.
    const std::string content = simdevice::partition_device_content(root_, index, static_cast<int>(partition_type), &why);
    if (!why.empty()) throw Failed("old image: " + why);
    return Bytes(content.begin(), content.end());
  }

  treediff::Tree tree(const std::string &name) override {
    const std::string path = simdevice::fs_tree_folder(root_, name);
    if (path.empty()) throw Failed("old tree: the device has no tree of " + in_quotes(name));
    return read_tree_or_fail(path);
  }

  // Separates two kinds of failure through g.index. A name the device does not have gives nullopt
  // with *why filled in; a partition that is there but has unusable geometry throws at once.
  std::optional<FlashInfo> flash(const std::string &name, std::string *why) override {
    simdevice::FlashGeometry g;
    if (!simdevice::partition_geometry(root_, name, &g, why)) {
      if (g.index >= 0) throw Failed(*why);  // there, but its geometry is unusable
      return std::nullopt;
    }
    FlashInfo f;
    f.kind = "mtd";
    f.size = g.size;
    f.erase_size = g.erase;
    f.page_size = g.page;
    f.from = "device";
    f.bad = static_cast<uint32_t>(g.bad.size());
    // Counts real bad blocks where a layout would reserve a margin: 64 MiB in 128 KiB blocks is
    // 512 blocks, and 3 bad ones leave 509.
    f.good_blocks = g.size / g.erase - f.bad;
    std::string unused;
    // The layout is optional beside a device. When it does not know the partition, layout_kind
    // stays empty and the later comparison of kinds is skipped, so the reason it gives is dropped.
    if (std::optional<FlashInfo> l = layout_flash(layout_, name, &unused)) {
      f.layout_kind = l->kind;
      f.mount_type = l->mount_type;
    }
    return f;
  }

  std::string description() const override { return "device " + root_; }

 private:
  std::string root_;
  pkgbuild::Layout layout_;
};

// ---- one partition ----

struct Context {
  // Both references are borrowed: the package and the old firmware must outlive the context, which
  // dry_run ensures by declaring them first.
  const Package &package;
  OldFirmware &old;
  Appliers appliers;
  // What earlier entries left, for a partition listed twice.
  std::map<std::string, Bytes> images;
  // Keyed by the file system's name without the recovery suffix, so a recovery entry and a system
  // entry for one file system share a tree. The images above are keyed by the record's full name.
  std::map<std::string, treediff::Tree> trees;
};

// Digests are compared as hex text, because the lines of a file list carry theirs in that form.
// The hash type comes from the package, so every comparison here uses the same one.
std::string digest_hex(const Context &c, ByteView data) { return hex(pkgwriter::digest(c.package.hash_type, data)); }

// An unzipped record is copied as stored; otherwise the archive is unpacked as a single payload. A
// bad archive becomes a Failed, so it counts against this partition and the others are still
// checked.
Bytes payload(const Context &c, const PartitionRecord &r) {
  ByteView stored = c.package.stored(r);
  if (r.zipped == 0) return Bytes(stored.begin(), stored.end());
  try {
    return unzip_single(stored, "payload");
  } catch (const PackageError &e) {
    throw Failed(e.what());
  }
}

// Returns the words for the report when the image fits and throws Failed when it does not. Raw
// NAND is judged by its usable erase blocks, the other kinds by the partition's plain size.
std::string fit(Context &c, const std::string &name, uint32_t partition_type, size_t image_size) {
  std::string why;
  std::optional<FlashInfo> f = c.old.flash(name, &why);
  if (!f) {
    // This text is set by ImagesDir::flash and means the user gave no layout; any other reason is
    // a real failure.
    if (why == "no layout given") return "fit not checked (no layout)";
    throw Failed("flash: " + why);
  }
  const std::string kind = partition_type_name(partition_type);
  // Compares layout_kind and not kind, because a device root reports "mtd" for each partition it
  // knows.
  if (!f->layout_kind.empty() && f->layout_kind != kind)
    throw Failed("flash: the package writes " + in_quotes(name) + " as " + kind + ", the layout has it as " +
                 f->layout_kind);
  if (kind == "mtd") {
    const uint64_t room = f->good_blocks * f->erase_size;
    // Rounds up to whole erase blocks: 1000000 bytes in blocks of 131072 need 8, the last one
    // partly filled.
    const uint64_t need = (image_size + f->erase_size - 1) / f->erase_size;
    std::string blocks = std::to_string(f->good_blocks) + " good blocks of " + kib(f->erase_size) + " (";
    blocks += f->from == "device" ? std::to_string(f->bad) + " bad" : std::to_string(f->margin) + " kept spare";
    blocks += ")";
    if (image_size > room)
      throw Failed("does not fit: " + std::to_string(image_size) + " bytes need " + std::to_string(need) +
                   " erase blocks, the partition has " + blocks);
    return "fits " + std::to_string(need) + " of " + blocks;
  }
  if (image_size > f->size)
    throw Failed("does not fit: " + std::to_string(image_size) + " bytes, the partition holds " + std::to_string(f->size));
  return "fits " + kib(f->size);
}

// Checks the old content's digest before unpacking and applying the patch, then checks the result
// against the new digest. The patched image is kept in c.images for a later entry of the same
// name.
std::string image_diff(Context &c, const PartitionRecord &r) {
  auto it = c.images.find(r.name);
  // The installer reads and digests an image diff's partition through its raw NAND device.
  Bytes old_data = it != c.images.end() ? it->second : c.old.image(r.name, 0);
  const std::string dst = hex(r.dst_hash), src = hex(r.src_hash);
  // The partition may be longer than the image, so just the image's length is digested. The size
  // test has to come first, as taking first() beyond the end of a view is undefined.
  if (old_data.size() >= r.size_dst && digest_hex(c, ByteView(old_data).first(r.size_dst)) == dst) {
    // An image left by an earlier entry of this run passes here. Content straight from the old
    // firmware goes on to the usual path if it matches the source digest too, as when both digests
    // are the same.
    if (it != c.images.end()) return "already holds the target, " + fit(c, r.name, r.partition_type, r.size_dst);
    // Only a pass resumed after a cut takes the target for done: the
    // verification before the update digests the source alone.
    if (old_data.size() < r.size_src || digest_hex(c, ByteView(old_data).first(r.size_src)) != src)
      throw Failed("source digest: the partition holds the new image already; the verification digests the "
                   "source and refuses the package");
  }
  if (old_data.size() < r.size_src)
    throw Failed("source digest: the old image has " + std::to_string(old_data.size()) +
                 " bytes, the patch was made against " + std::to_string(r.size_src));
  // A view into old_data without a copy; old_data must stay alive and unchanged until the patch
  // has been applied. Bytes past the source size are cut off, so a dump of the whole partition
  // works as well.
  ByteView source = ByteView(old_data).first(r.size_src);
  const std::string got = digest_hex(c, source);
  if (got != src)
    throw Failed("source digest: the old image is not the one the patch was made against (" + got + ", package " +
                 src + ")");
  Bytes patch = payload(c, r);
  Bytes target = apply_bsdiff(c.appliers, source, patch, "the bsdiff patch");
  const std::string made = digest_hex(c, target);
  if (made != dst) throw Failed("target digest: the patched image is not the new one (" + made + ", package " + dst + ")");
  // fit() runs before the image is moved away: it needs the size, and if it throws, c.images keeps
  // no result of a partition that failed.
  std::string result = "source and target digests hold, " + fit(c, r.name, r.partition_type, target.size());
  c.images[r.name] = std::move(target);
  return result;
}

// Needs nothing from the old firmware: the payload is the whole new image, so its digest and its
// size decide. The image is still kept, as a later image diff of the same name starts from it.
std::string overwrite(Context &c, const PartitionRecord &r) {
  Bytes image = payload(c, r);
  const std::string made = digest_hex(c, image), dst = hex(r.dst_hash);
  if (made != dst) throw Failed("target digest: the image is not the new one (" + made + ", package " + dst + ")");
  std::string result = "target digest holds, " + fit(c, r.name, r.partition_type, image.size());
  c.images[r.name] = std::move(image);
  return result;
}

// ---- a file list on a copy of the old tree ----

class FileListRun {
 public:
  // Works directly on the tree it is given, and a failing line leaves the changes of earlier lines
  // in place. The caller therefore passes a copy and adopts it after the last line.
  FileListRun(Context &c, treediff::Tree &tree, std::map<std::string, Bytes> members)
      : c_(c), tree_(tree), members_(std::move(members)) {}

  // Lines act in list order and each sees what the earlier ones left, so a link may rely on a
  // folder added a few lines before it.
  void line(const treediff::Line &l) {
    switch (l.op) {
      case treediff::Op::D: return remove_file(l);
      case treediff::Op::DD: return remove_folder(l);
      case treediff::Op::AD: return add_folder(l);
      case treediff::Op::A: return add_file(l);
      case treediff::Op::AL: return add_link(l);
      case treediff::Op::M: return modify(l);
    }
  }
  // counts is indexed by the numeric value of Op. The patched figures can add up to less than the
  // M count, because a file that already has its new content needs no patch.
  std::string summary(const std::array<size_t, treediff::kOpCount> &counts) const {
    std::string s;
    for (int i = 0; i < treediff::kOpCount; ++i)
      s += std::string(i == 0 ? "" : ", ") + treediff::op_name(static_cast<treediff::Op>(i)) + " " +
           std::to_string(counts[i]);
    return s + "; patched: " + std::to_string(ways_[0]) + " lzma, " + std::to_string(ways_[1]) + " bsdiff, " +
           std::to_string(ways_[2]) + " in place";
  }

 private:
  // "a/b/c" gives "a/b", and a name without a slash gives the empty string, which stands for the
  // root of the tree.
  static std::string parent(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }
  treediff::Node *at(const std::string &path) {
    auto it = tree_.find(path);
    return it == tree_.end() ? nullptr : &it->second;
  }
  bool folder_at(const std::string &path) {
    // The root is treated as present without a node of its own, which also ends the recursion in
    // make_parents.
    if (path.empty()) return true;
    treediff::Node *n = at(path);
    return n != nullptr && n->kind == treediff::Kind::folder;
  }
  // The installer makes missing parents of a new file or folder (mode 777).
  void make_parents(const std::string &path) {
    // Recurses towards the root before inserting, so outer folders come first: for "a/b/c/d" with
    // "a" present it adds "a/b" and then "a/b/c". Anything other than a folder on the way stops it
    // before the levels below are created.
    std::string p = parent(path);
    if (p.empty() || folder_at(p)) return;
    if (at(p) != nullptr) throw Failed(p + " is in the way: not a folder");
    make_parents(p);
    tree_[p] = treediff::Node{treediff::Kind::folder, 0777, 0, 0, {}, {}};
  }
  // Returns a reference into members_, which stays valid because the map is not changed once the
  // run is constructed.
  const Bytes &member(const std::string &name, const char *what) {
    auto it = members_.find(name);
    if (it == members_.end()) throw Failed(std::string(what) + " " + name + " is not in the payload");
    return it->second;
  }

  // Takes away files and links alike; a folder has its own operation and is refused here.
  void remove_file(const treediff::Line &l) {
    treediff::Node *n = at(l.path);
    if (n == nullptr) return;  // a missing file is no error
    if (n->kind == treediff::Kind::folder) throw Failed(l.path + " is a folder");
    tree_.erase(l.path);
  }
  void remove_folder(const treediff::Line &l) {
    treediff::Node *n = at(l.path);
    if (n == nullptr) return;
    if (n->kind != treediff::Kind::folder) throw Failed(l.path + " is not a folder");
    // The slash limits the match to what lies inside: removing "a/b" keeps "a/bc" and "a/b.txt".
    // The tree is sorted, so the paths below the folder stand together and the loop can stop at
    // the first one that does not match. The folder's own entry has no slash and is erased
    // separately.
    const std::string below = l.path + "/";
    for (auto it = tree_.lower_bound(below); it != tree_.end() && it->first.starts_with(below);) it = tree_.erase(it);
    tree_.erase(l.path);
  }
  // An existing folder keeps its contents and just takes the new mode; a missing one is created
  // along with its parents.
  void add_folder(const treediff::Line &l) {
    treediff::Node *n = at(l.path);
    if (n != nullptr && n->kind != treediff::Kind::folder) throw Failed(l.path + " exists and is not a folder");
    if (n == nullptr) {
      make_parents(l.path);
      n = &tree_[l.path];
      n->kind = treediff::Kind::folder;
    }
    n->mode = l.mode;
  }
  // Checks the payload against the line's digest before touching the tree. An existing regular
  // file is replaced, while a folder or a link in its place is a failure.
  void add_file(const treediff::Line &l) {
    const Bytes &content = member(l.path, "the new file");
    const std::string got = digest_hex(c_, content);
    if (got != l.digest) throw Failed("the new file's content in the payload does not match its digest (" + got + ")");
    treediff::Node *n = at(l.path);
    if (n != nullptr && n->kind != treediff::Kind::file) throw Failed(l.path + " exists and is not a file");
    make_parents(l.path);
    // Finds the existing node or creates one. On an existing file, the fields not set below keep
    // their old values.
    treediff::Node &node = tree_[l.path];
    node.kind = treediff::Kind::file;
    node.content = content;
    node.mode = l.mode;
  }
  // Unlike a new file, a link does not get missing parents made for it: its folder has to exist by
  // now. An existing file or link is replaced as a whole node, so no old content remains.
  void add_link(const treediff::Line &l) {
    treediff::Node *n = at(l.path);
    if (n != nullptr && n->kind == treediff::Kind::folder) throw Failed(l.path + " is a folder");
    if (!folder_at(parent(l.path))) throw Failed("the folder of " + l.path + " is missing");
    treediff::Node &node = tree_[l.path];
    node = treediff::Node{treediff::Kind::link, 0777, 0, 0, {}, l.target};
  }

  // Sorts the file by its current digest: already new means nothing to do, the old digest means
  // patch it, anything else fails. The node changes after the patched result has matched the new
  // digest, not before.
  void modify(const treediff::Line &l) {
    treediff::Node *n = at(l.path);
    if (n == nullptr) throw Failed(l.path + " is missing");
    if (n->kind != treediff::Kind::file) throw Failed(l.path + " is not a regular file");
    const std::string now = digest_hex(c_, n->content);
    if (now == l.digest) return;  // already new
    if (now != l.old_digest)
      throw Failed(l.path + " is neither the old file the patch was made against nor the new one (" + now + ")");
    const Bytes &patch = member(l.patch_name, "the patch");
    // The installer tells a .lzma file by its name, with its own helper.
    Bytes result = is_lzma(l.path.c_str()) == 0 ? modify_lzma(n->content, patch) : modify_plain(n->content, patch);
    const std::string made = digest_hex(c_, result);
    if (made != l.digest) throw Failed("the patched file is not the new one (" + made + ")");
    n->content = std::move(result);
    n->mode = l.mode;
  }

  // Checks the length first, as both the comparison of the magic and the callers' reads of the
  // split size and chunk count need those bytes to be there.
  static void check_imgdiff(ByteView patch, const char *what) {
    if (patch.size() < kImgdiffHeaderSize) throw Failed(std::string(what) + " of " + std::to_string(patch.size()) + " bytes is too short");
    if (std::memcmp(patch.data(), kImgdiffMagic, 8) != 0) throw Failed(std::string(what) + " is not an image diff");
  }

  // Decode, apply every chunk to the whole plain content, join, encode again
  // with the old file's settings: the installer's own coder, through files.
  Bytes modify_lzma(const Bytes &old_file, const Bytes &patch) {
    check_imgdiff(patch, "the .lzma file's patch");
    const uint32_t split = le32(patch, 8), chunks = le32(patch, 12);
    // The chunk number is passed to the applier as an int, so a count that does not fit one is
    // refused before the loop.
    if (chunks >= INT_MAX) throw Failed("the .lzma file's patch has " + std::to_string(chunks) + " chunks");
    // The coder takes file names, so both the old file and the re-encoded one go through the
    // scratch folder.
    const std::string in_path = c_.appliers.scratch("old.lzma"), out_path = c_.appliers.scratch("new.lzma");
    write_scratch(in_path, old_file);
    struct Plain {
      unsigned char *data = nullptr;
      size_t size = 0;
      ~Plain() { std::free(data); }
    } plain;
    patch_failure why;
    // Decoding to zero bytes counts as a failure too, even with a buffer returned. Plain frees
    // that buffer whichever way the function is left.
    if (!c_.appliers.call([&] {
          plain.data = lzma_decode(in_path.c_str(), &plain.size, &why);
          return plain.data != nullptr && plain.size != 0;
        }))
      throw Failed("the old .lzma file does not decode: " + reason(why));
    const ByteView source(plain.data, plain.size);
    Bytes joined;
    for (uint32_t k = 0; k < chunks; ++k) {
      Bytes seg = apply_segment(c_.appliers, source, patch, k, "the .lzma file's image diff");
      // Each chunk but the last must have exactly the split size. With a split of 65536, a plain
      // content of 150000 bytes arrives as 65536, 65536 and 18928.
      if (k + 1 < chunks && seg.size() != split)
        throw Failed("the .lzma file's image diff: chunk " + std::to_string(k) + " gives " +
                     std::to_string(seg.size()) + " bytes, not the split size " + std::to_string(split));
      joined.insert(joined.end(), seg.begin(), seg.end());
    }
    if (!c_.appliers.call([&] { return lzma_encode(nonnull(joined), joined.size(), out_path.c_str(), &why) == 0; }))
      throw Failed("re-encoding the .lzma file failed: " + reason(why));
    ++ways_[0];
    return read_whole(out_path, "re-encoded file");
  }

  // Chooses the method by the patch's first 8 bytes and, for an image diff, by its chunk count: a
  // single chunk rebuilds the whole file at once, while several are laid over the file segment by
  // segment.
  Bytes modify_plain(const Bytes &old_file, const Bytes &patch) {
    // Both magics are compared over 8 bytes, so a shorter patch must be turned away before memcmp
    // reads it.
    if (patch.size() <= 7) throw Failed("the patch of " + std::to_string(patch.size()) + " bytes is too short");
    if (std::memcmp(patch.data(), kBsdiffMagic, 8) == 0) {
      ++ways_[1];
      return apply_bsdiff(c_.appliers, old_file, patch, "the bsdiff patch");
    }
    if (std::memcmp(patch.data(), kImgdiffMagic, 8) != 0) throw Failed("the patch is neither a bsdiff nor an image diff");
    check_imgdiff(patch, "the image diff");
    const uint32_t split = le32(patch, 8);
    // Read as signed, so a count above 2147483647 turns negative and is refused below together
    // with zero.
    const int chunks = static_cast<int32_t>(le32(patch, 12));
    // The split size plays no part with one chunk, so this comes before the test that refuses a
    // split of zero.
    if (chunks == 1) {
      ++ways_[1];
      return apply_segment(c_.appliers, old_file, patch, 0, "the image diff");
    }
    // A split size of zero would put each segment at offset 0, over the one before.
    if (split == 0 || chunks <= 0)
      throw Failed("the in-place patch has split size " + std::to_string(split) + " and " + std::to_string(chunks) +
                   " chunks");
    // Segment by segment over the file, each built from the content read at the start.
    Bytes file = old_file;
    size_t end = 0;
    for (int k = 0; k < chunks; ++k) {
      Bytes seg = apply_segment(c_.appliers, old_file, patch, static_cast<uint32_t>(k), "the in-place patch");
      if (k + 1 < chunks && seg.size() != split)
        throw Failed("the in-place patch: chunk " + std::to_string(k) + " gives " + std::to_string(seg.size()) +
                     " bytes, not the split size " + std::to_string(split));
      const size_t at = static_cast<size_t>(k) * split;
      // Grows the file when a segment reaches past its end and does not shrink it here. With an
      // old file of 100000 bytes and a split of 65536, a second segment of 44464 bytes starts at
      // 65536 and extends the file to 110000.
      if (file.size() < at + seg.size()) file.resize(at + seg.size());
      std::copy(seg.begin(), seg.end(), file.begin() + static_cast<long>(at));
      end = at + seg.size();
    }
    // Cuts off what is left of the old content when the new file is shorter; "end" is where the
    // last segment stopped.
    file.resize(end);
    // The builder's proof: a power cut at any segment and the rerun still reach the new file.
    bool resumes = false;
    // The verdict is carried out through "resumes", so the value returned by call() is not needed.
    // The proof runs inside call() to keep its output off the console too.
    c_.appliers.call([&] { return resumes = treediff::proves_in_place(old_file, file, patch); });
    if (!resumes) throw Failed("the in-place patch gives the new file, but not when resumed after a power cut");
    ++ways_[2];
    return file;
  }

  static void write_scratch(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw Failed("cannot write the scratch file " + path);
  }

  Context &c_;
  treediff::Tree &tree_;
  std::map<std::string, Bytes> members_;
  // Indexed as summary() prints them: 0 for .lzma files, 1 for bsdiff, which also counts image
  // diffs with one chunk, and 2 for in-place patches.
  std::array<size_t, 3> ways_{};
};

// Unpacks the payload, runs its file list line by line over a copy of the old tree, and stores the
// copy in the context once the last line has succeeded. tree_fit and later entries for this file
// system then work from that new tree.
std::string file_list(Context &c, const PartitionRecord &r, const UpgradeConfig &config) {
  const std::string fs_name = real_name(r.name);
  // Both the mount point and the type are required, and they are looked up under the name without
  // the recovery suffix.
  if (config.mount_point(fs_name) == nullptr || config.mount_type(fs_name) == nullptr)
    throw Failed("the upgrade configuration has no mount point and type for " + in_quotes(fs_name));
  // The installer unpacks a file list's payload whatever its zipped field says.
  std::vector<std::pair<std::string, Bytes>> unpacked;
  try {
    unpacked = unzip_all(c.package.stored(r), "payload");
  } catch (const PackageError &e) {
    throw Failed(e.what());
  }
  std::map<std::string, Bytes> members;
  // emplace keeps the first of several archive members with the same name.
  for (auto &[name, bytes] : unpacked) members.emplace(name, std::move(bytes));
  auto list_it = members.find(treediff::kFileListName);
  if (list_it == members.end()) throw Failed("payload: no \"filelist\" in the zip archive");
  // Copied out now, because the members, the list among them, are moved into the run below.
  const std::string text(list_it->second.begin(), list_it->second.end());

  auto tree_it = c.trees.find(fs_name);
  // Reads the old tree on first use. A tree that is already there comes from the room check or
  // from an earlier entry, whose changes this list then builds on.
  if (tree_it == c.trees.end()) tree_it = c.trees.emplace(fs_name, c.old.tree(fs_name)).first;
  treediff::Tree work = tree_it->second;  // the old tree stays as it was if a line fails
  FileListRun run(c, work, std::move(members));
  std::array<size_t, treediff::kOpCount> counts{};
  // Two hex characters for each digest byte, so a 32-byte digest is 64 characters in a line.
  const size_t digest_chars = 2 * static_cast<size_t>(hash_type_length(c.package.hash_type));
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    // The last line may lack its newline, and a final newline adds no empty line: "x\ny" and
    // "x\ny\n" both give two lines. An empty line in the middle is still counted and handed to the
    // parser.
    const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    ++number;
    // Catches parser errors and Failed alike and adds the line number, counted from 1, so the
    // report points into the list.
    try {
      treediff::Line l = treediff::parse_line(line, digest_chars);
      run.line(l);
      ++counts[static_cast<size_t>(l.op)];
    } catch (const std::exception &e) {
      throw Failed("file list line " + std::to_string(number) + ": " + e.what());
    }
  }
  tree_it->second = std::move(work);
  return std::to_string(number) + " lines applied (" + run.summary(counts) + ")";
}

// The tree the file list left, on the flash file system of its partition.
std::string tree_fit(Context &c, const std::string &name) {
  std::string why;
  std::optional<FlashInfo> f = c.old.flash(name, &why);
  if (!f) {
    if (why == "no layout given") return "tree fit not checked (no layout)";
    throw Failed("flash: " + why);
  }
  // Only file system partitions come here, so a layout that names another kind contradicts the
  // package.
  if (!f->layout_kind.empty() && f->layout_kind != "fs")
    throw Failed("flash: the package has " + in_quotes(name) + " as a file system, the layout has it as " +
                 f->layout_kind);
  // The layout's mount type comes first, and the package's configuration fills in when the layout
  // has none.
  std::string type = f->mount_type;
  if (const std::string *t = c.package.config.mount_type(name); type.empty() && t != nullptr) type = *t;
  // A missing page size falls back to the default. Bad blocks are passed on when they were counted
  // on a device; a layout knows none.
  const pkgbuild::FsFlash flash{f->size, f->erase_size, f->page_size != 0 ? f->page_size : pkgbuild::kDefaultPage,
                                f->from == "device" ? f->bad : 0};
  // file_list must have run for this name: at() throws std::out_of_range for a missing tree, and
  // check_partition does not catch that type.
  const pkgbuild::TreeFit fit = pkgbuild::tree_fit(c.trees.at(name), pkgbuild::flash_fs_of(type), flash);
  if (!fit.fits()) throw Failed("the new tree does not fit: " + fit.text(flash));
  return "the new tree fits: " + fit.text(flash);
}

// Checks one entry and puts the outcome into a result instead of throwing Failed. The result
// starts out as not ok; other exception types pass through and end the run.
PartitionResult check_partition(Context &c, const char *pass, const UpgradeConfig::Entry &entry,
                                 const PartitionRecord &r) {
  PartitionResult out{pass, entry.name, upgrade_type_name(r.upgrade_type), false, ""};
  try {
    // The type in the upgrade configuration and the one in the partition's record have to agree
    // before either is acted on: a file system entry needs a file list, an image entry must not
    // have one.
    if (entry.upgrade_type != UPGRADE_TYPE_PARTITION && entry.upgrade_type != UPGRADE_TYPE_FS)
      throw Failed("the upgrade configuration gives it type " + std::to_string(entry.upgrade_type) +
                   ", neither 1 (image) nor 2 (file system)");
    if (r.upgrade_type == PARTITION_UPGRADE_FS && entry.upgrade_type != UPGRADE_TYPE_FS)
      throw Failed("its record is a file list, but the upgrade configuration lists it as an image");
    if (r.upgrade_type != PARTITION_UPGRADE_FS && entry.upgrade_type == UPGRADE_TYPE_FS)
      throw Failed("the upgrade configuration lists it as a file system, but its record is " + out.method);
    switch (r.upgrade_type) {
      case PARTITION_UPGRADE_DIFF: out.detail = image_diff(c, r); break;
      case PARTITION_UPGRADE_OVERRIDE: out.detail = overwrite(c, r); break;
      case PARTITION_UPGRADE_FS:
        out.detail = file_list(c, r, c.package.config);
        out.detail += ", " + tree_fit(c, real_name(r.name));
        break;
      case PARTITION_UPGRADE_DIFF_OTHER:
        throw Failed("upgrade type 2: the installer backs the partition up, then refuses this diff type");
      default:
        throw Failed("upgrade type " + std::to_string(r.upgrade_type) +
                     ": the installer skips it and the partition stays old");
    }
    // Reached when none of the steps above threw, so a new check has to throw Failed to count.
    out.ok = true;
  } catch (const Failed &e) {
    out.detail = e.what();
  }
  return out;
}

// The builder's own reading of the layout, with its checks and defaults.
pkgbuild::Layout layout_of(const std::string &path) {
  // No path gives an empty layout, which leads to "not checked" results with an image folder. A
  // bad layout becomes a PackageError, the type dryrun_command reports.
  if (path.empty()) return {};
  try {
    return pkgbuild::load_layout(path);
  } catch (const pkgbuild::LayoutError &e) {
    throw PackageError(e.what());
  }
}

// The keys of --key, else the device root's, read by the device's rules: only
// a missing folder asks for nothing, a key that cannot be read matches nothing.
void check_signature(const Package &package, const DryRunOptions &o, DryRunReport &report) {
  // Keys from the command line replace the device's and are not added to them. The early returns
  // leave signature_holds unset, which ok() and print_report read as not checked, not as failed.
  std::vector<pkgsig::PublicKey> keys;
  if (!o.keys.empty()) {
    for (const std::string &k : o.keys) keys.push_back(read_public_key(k));
  } else if (!o.device.empty()) {
    pkgsig::KeyFolder folder = pkgsig::load_key_folder(o.device + kPackageKeyFolder);
    for (const std::string &p : folder.problems) report.notes.push_back("package key " + p + ", not used");
    if (!folder.required()) {
      report.notes.push_back(std::string("signature: not checked, the device holds no key in ") + kPackageKeyFolder);
      return;
    }
    // Nothing stops here when no key could be loaded: the check still runs, with whatever keys
    // there are.
    keys = folder.keys;
  } else {
    report.notes.push_back(
        "signature: not checked, --images does not say which keys the device holds (give them with --key)");
    return;
  }
  UniqueFd fd(open(package.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw PackageError("cannot open " + package.path + ": " + std::strerror(errno));
  pkgsig::Check check = pkgsig::check_package(fd.get(), package.bytes.size(), table_prefix(package), keys);
  report.signature_holds = check.verdict == pkgsig::Verdict::ok;
  report.signature_detail = pkgsig::verdict_text(check.verdict);
  if (!check.detail.empty()) report.signature_detail += ": " + check.detail;
  if (!*report.signature_holds) report.signature_detail += ": the installer refuses the package";
}

// The verification's version check: the device's NV cr_inner_version (or
// --version) must be the package's source version, compared as the installer
// does, over at most 64 characters; a device without the setting reads it empty.
void check_version(const Package &package, const DryRunOptions &o, DryRunReport &report) {
  // Without a version from the command line or a device, a note is left and no check is recorded,
  // so the result does not suffer from it.
  std::string installed;
  std::string from = "--version";
  if (o.version) {
    installed = *o.version;
  } else if (!o.device.empty()) {
    from = std::string("the device's NV ") + kInnerVersionKey;
    std::optional<std::string> v = simdevice::nv_setting(o.device, "cfg", kInnerVersionKey);
    // The label says that the setting was missing, since the empty value in the message would
    // otherwise look like a stored one.
    if (!v) from += " (not set, or no NV service: read as empty)";
    installed = v.value_or("");
  } else {
    report.notes.push_back("source version: not checked, --images does not say which version the device runs (give "
                           "it with --version)");
    return;
  }
  // Versions that first differ at the 65th character count as equal, and a shorter one must match
  // in full.
  const bool same = installed.substr(0, 64) == package.src_version.substr(0, 64);
  std::string detail = from + " is " + in_quotes(installed);
  detail += same ? ", the package's source version" : ", the package is made from " + in_quotes(package.src_version) +
                                                          ": the installer refuses the package";
  report.device_checks.push_back({"source version", same, detail});
}

// The largest backup an upgrade keeps in the work folder, as the installer's
// check before writing counts it: an image diff's source; for a file list the
// old copy of a file it patches, or one segment of an in-place patch.
uint64_t backup_room(Context &c, const UpgradeConfig::Entry &entry, const PartitionRecord &r, std::string *what) {
  // Returns 0 when the entry needs no backup or its data cannot be examined, and sets *what when
  // the result is above 0 for a file list. The largest single backup counts, not the sum.
  if (entry.upgrade_type == UPGRADE_TYPE_PARTITION &&
      (r.upgrade_type == PARTITION_UPGRADE_DIFF || r.upgrade_type == PARTITION_UPGRADE_DIFF_OTHER)) {
    *what = r.name + "'s source image";
    return r.size_src;
  }
  if (entry.upgrade_type != UPGRADE_TYPE_FS || r.upgrade_type != PARTITION_UPGRADE_FS) return 0;
  // What cannot be read here fails the partition's own check.
  std::map<std::string, Bytes> members;
  try {
    for (auto &[name, bytes] : unzip_all(c.package.stored(r), "payload")) members.emplace(name, std::move(bytes));
  } catch (const PackageError &) {
    return 0;
  }
  auto list = members.find(treediff::kFileListName);
  if (list == members.end()) return 0;
  const std::string fs_name = real_name(r.name);
  auto tree = c.trees.find(fs_name);
  // The tree loaded here stays in the context for file_list. This runs before any partition is
  // checked, so the sizes are those of the old files.
  if (tree == c.trees.end()) {
    try {
      tree = c.trees.emplace(fs_name, c.old.tree(fs_name)).first;
    } catch (const Failed &) {
      return 0;
    }
  }
  const size_t digest_chars = 2 * static_cast<size_t>(hash_type_length(c.package.hash_type));
  uint64_t most = 0;
  std::istringstream text(std::string(list->second.begin(), list->second.end()));
  for (std::string line; std::getline(text, line);) {
    treediff::Line l;
    // A line that does not parse is passed over here, as file_list reports it with its number.
    try {
      l = treediff::parse_line(line, digest_chars);
    } catch (const std::exception &) {
      continue;
    }
    if (l.op != treediff::Op::M) continue;
    auto file = tree->second.find(l.path);
    auto patch = members.find(l.patch_name);
    if (file == tree->second.end() || patch == members.end()) continue;
    // The default is a copy of the whole old file. An image diff with several chunks lowers it to
    // its split size: a 5 MiB file with a split of 65536 keeps 65536 bytes, but with one chunk it
    // keeps the full 5 MiB.
    uint64_t kept = file->second.content.size();
    const Bytes &p = patch->second;
    // A ".lzma" file is patched whole, decoded (told by the installer's own rule).
    const bool lzma = is_lzma(l.path.c_str()) == 0;
    if (!lzma && p.size() >= kImgdiffHeaderSize && std::memcmp(p.data(), kImgdiffMagic, 8) == 0 && le32(p, 12) > 1)
      kept = le32(p, 8);
    if (kept > most) {
      most = kept;
      *what = fs_name + "'s " + l.path;
    }
  }
  return most;
}

// The verification's room checks on the device's /cache, holding the package:
// 200 KiB and the NV threshold free, then for each pass its largest backup,
// the records and the log's growth.
void check_room(Context &c, const std::string &root, DryRunReport &report) {
  std::string why;
  std::optional<uint64_t> free_now = simdevice::cache_free_bytes(root, &why);
  if (!free_now) throw PackageError("--device " + root + ": " + why);
  // The device verifies the package in place: it replaces any other one there.
  std::error_code ec;
  const uint64_t held = fs::file_size(root + kDeltaPackagePath, ec);
  // Room taken by a package already in place is counted as free; a file that cannot be sized
  // counts as none. With 3 MiB free, 2 MiB held and a new package of 4 MiB, 1 MiB remains.
  const uint64_t with = *free_now + (ec ? 0 : held), size = c.package.bytes.size();
  // Unsigned, so a package larger than the room gives 0 here and not a wrapped number.
  const uint64_t free_bytes = with > size ? with - size : 0;
  const std::string threshold_text = simdevice::nv_setting(root, "cfg", kSpaceThresholdKey).value_or("");
  // An unset setting, or text that does not start with a number, reads as 0, which leaves the
  // fixed floor as the limit.
  const uint64_t threshold = std::strtoull(threshold_text.c_str(), nullptr, 10);
  // Rounded down, so part of a KiB does not count as room.
  const uint64_t free_kb = free_bytes >> 10;
  std::string detail = "/cache has " + std::to_string(free_kb) + " KiB free with the package in it";
  const bool floor_holds = free_kb >= kVerifySpaceFloorKb && free_kb >= threshold;
  if (!floor_holds) {
    detail += ", the installer wants " + std::to_string(std::max<uint64_t>(kVerifySpaceFloorKb, threshold)) +
              " KiB (at least " + std::to_string(kVerifySpaceFloorKb) + ", NV " + kSpaceThresholdKey + " " +
              (threshold_text.empty() ? "unset" : threshold_text) + "): the installer deletes the package";
    report.device_checks.push_back({"work folder room", false, detail});
    return;
  }
  bool holds = true;
  const UpgradeConfig &config = c.package.config;
  // Each pass is held against the same free space on its own; the needs of the two are not added
  // up.
  for (auto [pass, list] : {std::pair{"recovery", &config.recovery}, std::pair{"system", &config.system}}) {
    uint64_t room = 0;
    std::string what;
    for (const UpgradeConfig::Entry &e : *list)
      if (const PartitionRecord *r = c.package.partition(e.name)) {
        // Takes the description into a separate string, so "what" keeps naming the largest backup
        // found so far.
        std::string w;
        if (const uint64_t b = backup_room(c, e, *r, &w); b > room) room = b, what = w;
      }
    if (room == 0) continue;
    // The report rounds this up to whole KiB, so 10241 bytes show as 11, while the comparison
    // below uses the exact bytes.
    const uint64_t need = room + kRecordRoom + kLogGrowthRoom;
    detail += std::string("; the ") + pass + " pass needs " + std::to_string((need + 1023) >> 10) + " KiB (" + what +
              ", " + std::to_string(room) + " bytes, the records and the log's growth)";
    if (free_bytes < need) holds = false;
  }
  if (!holds) detail += ": the installer refuses the package, nothing is written";
  report.device_checks.push_back({"work folder room", holds, detail});
}

}  // namespace

bool DryRunReport::ok() const {
  // signature_holds is optional: comparing it with false is untrue while it is unset, so an
  // unchecked signature does not fail the run. Writing !signature_holds would make it fail.
  if (!digest_holds || signature_holds == false) return false;
  for (const DeviceCheck &d : device_checks)
    if (!d.holds) return false;
  for (const PartitionResult &p : partitions)
    if (!p.ok) return false;
  return true;
}

// Runs the package-wide checks first and goes on after a failed one, so a single report shows the
// digest, signature, version and room results together with the partitions.
DryRunReport dry_run(const DryRunOptions &options) {
  Package package = read_package(options.package);
  std::unique_ptr<OldFirmware> old;
  // A device takes precedence if both sources are set; dryrun_command lets exactly one through.
  if (!options.device.empty())
    old = std::make_unique<DeviceRoot>(options.device, layout_of(options.layout));
  else
    old = std::make_unique<ImagesDir>(options.images, layout_of(options.layout));

  DryRunReport report;
  report.digest_holds = package.digest_holds();
  report.digest_detail = report.digest_holds
                             ? std::string(hash_type_name(package.hash_type)) + " " + hex(package.stored_digest)
                             : "stored " + hex(package.stored_digest) + ", computed " + hex(package.computed_digest) +
                                   ": the installer refuses the package";
  check_signature(package, options, report);
  check_version(package, options, report);
  const UpgradeConfig &config = package.config;
  if (!config.from_package) report.notes.push_back("upgrade configuration: the installer's built-in lists (" + config.problem + ")");

  Context c{package, *old, {}, {}, {}};
  // Comes before the partitions are checked, because it measures backups against the old trees,
  // which file_list replaces with the new ones.
  if (!options.device.empty())
    check_room(c, options.device, report);
  else
    report.notes.push_back("work folder room: not checked, --images does not say how much the device's /cache has free");
  std::vector<std::string> listed;
  // Recovery goes before system, and results carry over: a partition changed in the first pass is
  // seen in its new state by the second.
  for (auto [pass, list] : {std::pair{"recovery", &config.recovery}, std::pair{"system", &config.system}})
    for (const UpgradeConfig::Entry &e : *list) {
      const PartitionRecord *r = package.partition(e.name);
      if (r == nullptr) continue;  // the pass skips what the package does not carry
      // Noted whether or not the check succeeds, so the closing loop reports just the records that
      // neither pass list names.
      listed.push_back(e.name);
      report.partitions.push_back(check_partition(c, pass, e, *r));
    }
  for (const PartitionRecord &r : package.partitions)
    if (std::find(listed.begin(), listed.end(), r.name) == listed.end())
      report.notes.push_back(in_quotes(r.name) + " is in neither pass list: the installer leaves it alone");
  return report;
}

void print_report(const DryRunReport &report, std::FILE *out) {
  std::fprintf(out, "%-9s %-20s %-10s %s\n", "pass", "partition", "method", "result");
  std::fprintf(out, "%-9s %-20s %-10s %s: %s\n", "-", "package digest", "-", report.digest_holds ? "ok" : "FAILED",
               report.digest_detail.c_str());
  // An unchecked signature gets no row; check_signature has left a note with the reason.
  if (report.signature_holds.has_value())
    std::fprintf(out, "%-9s %-20s %-10s %s: %s\n", "-", "package signature", "-",
                 *report.signature_holds ? "ok" : "FAILED", report.signature_detail.c_str());
  for (const DeviceCheck &d : report.device_checks)
    std::fprintf(out, "%-9s %-20s %-10s %s: %s\n", "-", d.name.c_str(), "-", d.holds ? "ok" : "FAILED",
                 d.detail.c_str());
  size_t good = 0;
  for (const PartitionResult &p : report.partitions) {
    std::fprintf(out, "%-9s %-20s %-10s %s: %s\n", p.pass.c_str(), p.name.c_str(), p.method.c_str(),
                 p.ok ? "ok" : "FAILED", p.detail.c_str());
    if (p.ok) ++good;
  }
  for (const std::string &n : report.notes) std::fprintf(out, "note: %s\n", n.c_str());
  // The verdict covers the package and device checks as well, so a wrong source version gives "dry
  // run FAILED: 5 of 5 partitions would install".
  std::fprintf(out, "%s: %zu of %zu partitions would install, package digest %s\n",
               report.ok() ? "dry run passed" : "dry run FAILED", good, report.partitions.size(),
               report.digest_holds ? "holds" : "does not hold");
}

// Returns 2 for wrong usage, 1 for a PackageError or a failed dry run, and 0 when the checks that
// ran hold. Options may stand before or after the package.
int dryrun_command(const std::vector<std::string> &args) {
  DryRunOptions o;
  auto error = [](const std::string &why) {
    std::fprintf(stderr, "fota_pkgbuild dryrun: %s (see --help)\n", why.c_str());
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Points at the field a path option fills and is null for any other argument, so the three
    // options share one branch.
    std::string *value = a == "--images" ? &o.images : a == "--device" ? &o.device : a == "--layout" ? &o.layout : nullptr;
    if (a == "--key" || a == "--version") {
      // The next argument is taken as the value even if it starts with a dash. --key may be
      // repeated and collects keys; for --version the last one counts.
      if (i + 1 >= args.size()) return error(a + (a == "--key" ? " needs a public key file" : " needs a version"));
      if (a == "--key")
        o.keys.push_back(args[++i]);
      else
        o.version = args[++i];
    } else if (value != nullptr) {
      if (i + 1 >= args.size()) return error(a + " needs a path");
      *value = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      return error("unknown option '" + a + "'");
    } else if (o.package.empty()) {
      o.package = a;
    } else {
      return error("more than one package: '" + a + "'");
    }
  }
  if (o.package.empty()) return error("no package given");
  // The two are equal when both sources are given or neither is, which covers both mistakes with
  // one test.
  if (o.images.empty() == o.device.empty()) return error("give the old firmware with one of --images DIR or --device ROOT");
  DryRunReport report;
  try {
    report = dry_run(o);
  } catch (const PackageError &e) {
    std::fprintf(stderr, "fota_pkgbuild dryrun: %s\n", e.what());
    return 1;
  }
  print_report(report, stdout);
  return report.ok() ? 0 : 1;
}

}  // namespace pkgcheck
