// The kernel backend: a device folder in, a guest booted on it, the folder
// written back. See kernel_backend.h.
#include "simdevice/kernel/kernel_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "devices/nand_model.h"
#include "simdevice/device/host.h"
#include "simdevice/kernel/cpio.h"

namespace simdevice::kernel {

namespace fs = std::filesystem;

namespace {

// nandsim's chip: 256 MiB of SLC NAND, 2 KiB pages with 64 bytes of OOB, 128 KiB erase blocks.
constexpr const char *kChipId = "0x20,0xaa,0x00,0x15";
constexpr uint64_t kErase = 128u << 10, kPage = 2u << 10, kChipBlocks = 2048;
// /cache: a UBIFS volume of its own partition after the layout's, on what the
// chip has left: at most 128 MiB (formatting a larger one only costs time),
// at least 48 MiB.
constexpr uint64_t kCacheMaxBlocks = 1024, kCacheMinBlocks = 384;

// The modules the guest loads, with what they need (from each module's
// depends= field); UBIFS's compressors are not in its field.
const std::vector<std::string> kWantedModules = {"virtio_mmio", "virtio_blk", "nandsim", "mtdblock",
                                                 "zstd_compress", "zstd", "deflate", "ubi", "ubifs", "jffs2"};
// The router's UBI mount script, for real: "to_mnt_ubifs.sh MOUNTPOINT
// PARTITION" attaches the partition as the UBI device of its own number (as
// the guest's boot does) and mounts its volume.
constexpr const char *kMountUbifsScript = R"(#!/bin/sh
[ $# -eq 2 ] || { echo "usage: to_mnt_ubifs.sh MOUNTPOINT PARTITION" >&2; exit 1; }
index=$(sed -n "s/^mtd\([0-9]*\): [0-9a-f]* [0-9a-f]* \"$2\"\$/\1/p" /proc/mtd)
[ -n "$index" ] || { echo "to_mnt_ubifs.sh: no partition $2" >&2; exit 1; }
[ -e /sys/class/ubi/ubi$index ] || ubiattach -m "$index" -d "$index" || exit 1
mount -t ubifs "ubi${index}_0" "$1"
)";

// The mtd-utils the guest takes: for making volumes, and ubiattach and
// ubidetach for the device (its other tools stay stand-ins).
const std::vector<std::string> kKitTools = {"ubiformat", "ubiattach", "ubidetach", "ubimkvol", "flash_erase"};

[[noreturn]] void fail(const std::string &what) { throw DeviceError("kernel: " + what); }

using host::lines_of;

std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string module_name(std::string file) {
  file = fs::path(file).filename().string();
  file = file.substr(0, file.find('.'));
  std::replace(file.begin(), file.end(), '-', '_');
  return file;
}

// What the guest is made of, found in the unpacked packages.
struct Kit {
  std::string vmlinuz, busybox, strace, ld_so, libc, guest;
  std::map<std::string, std::string> modules, tools;  // name -> file
  std::vector<std::string> module_order;

  static Kit find() {
    const std::string dir = host::env_or("FOTA_KERNEL_KIT", "");
    if (dir.empty() || !fs::is_directory(dir))
      fail("FOTA_KERNEL_KIT names no folder (scripts/test-kernel.sh fetches and unpacks the guest's packages)");
    Kit k;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = it->path().string(), name = it->path().filename().string();
      if (it->is_directory() || (!it->is_regular_file() && !it->is_symlink())) continue;
      if (name.starts_with("vmlinuz-")) k.vmlinuz = path;
      else if (name.ends_with(".ko") && path.find("/lib/modules/") != std::string::npos) k.modules[module_name(name)] = path;
      else if (name == "busybox" && path.find("busybox-static") != std::string::npos) k.busybox = path;
      else if (name == "strace" && path.find("/usr/bin/") != std::string::npos) k.strace = path;
      else if (name == "ld-linux-armhf.so.3" && it->is_regular_file()) k.ld_so = path;
      else if (name == "libc.so.6") k.libc = path;
      else if (std::find(kKitTools.begin(), kKitTools.end(), name) != kKitTools.end()) k.tools[name] = path;
    }
    const std::string bin = host::env_or("DEVROOT_DEVICE_BIN", host::self_dir());
    k.guest = host::env_or("FOTA_KERNEL_GUEST", bin + "/kernel_guest");
    for (const auto &[what, file] : std::map<std::string, std::string>{
             {"the kernel", k.vmlinuz}, {"busybox", k.busybox}, {"strace", k.strace}, {"ld-linux-armhf.so.3", k.ld_so},
             {"libc.so.6", k.libc}}) {
      if (file.empty()) fail("no " + what + " in " + dir);
    }
    if (!fs::is_regular_file(k.guest)) fail("no guest init " + k.guest + " (the device build's kernel_guest)");
    for (const std::string &t : kKitTools)
      if (!k.tools.count(t)) fail("no " + t + " in " + dir);
    std::set<std::string> done;
    std::function<void(const std::string &)> add = [&](const std::string &m) {
      if (done.count(m)) return;
      done.insert(m);
      auto it = k.modules.find(m);
      if (it == k.modules.end()) fail("no module " + m + " in " + dir);
      const std::string bytes = host::read_file(it->second);
      if (size_t at = bytes.find(std::string("depends=")); at != std::string::npos) {
        const std::string deps = bytes.substr(at + 8, bytes.find('\0', at) - at - 8);
        std::istringstream in(deps);
        for (std::string d; std::getline(in, d, ',');)
          if (!d.empty()) add(module_name(d));
      }
      k.module_order.push_back(it->second);
    };
    for (const std::string &m : kWantedModules) add(m);
    return k;
  }
};

struct Part {
  int index = 0;
  std::string name, kind, fs_type, mount_point, options;
  uint64_t size = 0;
  std::vector<uint64_t> bad;
  bool damaged = false;
  bool kept = false;  // fs: the flash holds the volume the last run left, with this tree
  std::string fingerprint;  // fs: of the tree as the run began
};

// A file-system partition's tree, as its volume holds it: every entry's path,
// kind, mode, owner, bytes and link target (FNV-1a; times left out).
std::string tree_fingerprint(const std::string &dir) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const std::string &s) {
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    paths.push_back(it->path().lexically_relative(dir).string());
  std::sort(paths.begin(), paths.end());
  for (const std::string &rel : paths) {
    const std::string path = dir + "/" + rel;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    mix(rel);
    mix(std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_gid));
    if (S_ISLNK(st.st_mode)) mix(fs::read_symlink(path).string());
    else if (S_ISREG(st.st_mode)) mix(host::read_file(path));
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::string kept_mark(const std::string &root, const std::string &name) { return root + "/.sim/kernel-volume-" + name; }

std::vector<uint64_t> bad_blocks(const std::string &geometry) {
  std::vector<uint64_t> out;
  const size_t at = geometry.find("bad=");
  if (at == std::string::npos) return out;
  std::istringstream in(geometry.substr(at + 4, geometry.find(' ', at) - at - 4));
  for (std::string b; std::getline(in, b, ',');)
    if (!b.empty()) out.push_back(std::stoull(b));
  return out;
}

uint64_t geometry_field(const std::string &geometry, const std::string &key, uint64_t fallback) {
  const size_t at = geometry.find(key + "=");
  return at == std::string::npos ? fallback : std::stoull(geometry.substr(at + key.size() + 1));
}

// The partitions as the device folder holds them: /proc/mtd, each image's
// geometry, the file systems' trees and mount entries.
std::vector<Part> partitions_of(const std::string &root) {
  std::vector<Part> parts;
  for (const std::string &line : lines_of(host::read_file(root + "/proc/mtd"))) {
    if (!line.starts_with("mtd")) continue;
    Part p;
    p.index = std::stoi(line.substr(3));
    const size_t q = line.find('"');
    p.name = line.substr(q + 1, line.rfind('"') - q - 1);
    p.size = std::stoull(words_of(line).at(1), nullptr, 16);
    const std::string image = root + "/dev/mtd" + std::to_string(p.index);
    char geometry[512] = {};
    const ssize_t n = getxattr(image.c_str(), "user.nand", geometry, sizeof geometry - 1);
    const std::string g = n > 0 ? std::string(geometry, n) : "";
    if (geometry_field(g, "erasesize", kErase) != kErase || geometry_field(g, "writesize", kPage) != kPage)
      fail("partition " + p.name + ": nandsim has " + std::to_string(kPage >> 10) + " KiB pages and " +
           std::to_string(kErase >> 10) + " KiB erase blocks only");
    if (p.size % kErase != 0) fail("partition " + p.name + ": size " + std::to_string(p.size) + " is not a whole number of erase blocks");
    p.bad = bad_blocks(g);
    p.kind = fs::is_directory(root + "/.sim/fs/" + p.name) ? "fs" : "raw";
    // A volume made not to mount goes to the flash as it stands.
    std::string head(std::strlen(kCorruptStamp), '\0');
    std::ifstream(image, std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
    p.damaged = p.kind == "fs" && head == kCorruptStamp;
    // The volume as the last run left it, unless its tree changed since.
    if (p.kind == "fs" && !p.damaged && fs::is_regular_file(kept_mark(root, p.name))) {
      p.fingerprint = tree_fingerprint(root + "/.sim/fs/" + p.name);
      p.kept = host::read_file(kept_mark(root, p.name)) == p.fingerprint;
    }
    parts.push_back(p);
  }
  // Mount entries: what is mounted at boot (/proc/mounts), else /etc/fstab for the type.
  for (const char *table : {"/proc/mounts", "/etc/fstab"})
    for (const std::string &line : lines_of(host::read_file(root + table))) {
      const std::vector<std::string> w = words_of(line);
      if (w.size() < 4 || !w[0].starts_with("/dev/mtdblock")) continue;
      const int index = std::stoi(w[0].substr(13));
      for (Part &p : parts)
        if (p.index == index && p.kind == "fs" && p.fs_type.empty()) {
          p.mount_point = w[1], p.fs_type = w[2], p.options = w[3] == "defaults" ? "" : w[3];
          if (std::string(table) == "/etc/fstab") p.mount_point.clear();
        }
    }
  for (Part &p : parts)
    if (p.kind == "fs" && p.fs_type != "jffs2" && p.fs_type != "ubifs")
      fail("partition " + p.name + ": no JFFS2 or UBIFS mount entry says what it holds");
  return parts;
}

void check_options(const RunOptions &o) {
  if (!o.setup.empty()) fail("a host shell step before the run has no place in a guest");
  if (!o.netns.empty()) fail("a named network namespace is the host's");
  if (!o.nv_record.empty()) fail("the NV service's queue record is not kept in a guest");
}

std::string join(const std::vector<std::string> &words, char sep) {
  std::string out;
  for (const std::string &w : words) out += (out.empty() ? "" : std::string(1, sep)) + w;
  return out;
}

// Folders of the root that hold host programs or simulation state the guest
// replaces, and those the kernel provides.
bool left_out(const std::string &rel) {
  static const std::set<std::string> kOut = {"dev", "proc", "sys", "cache", ".sim/arm", ".sim/qemu-arm", ".sim/fs",
                                             ".sim/powerfs", ".sim/proc.work", ".sim/kernel", "bin/busybox",
                                             "recovery/bin/busybox"};
  return kOut.count(rel) > 0;
}

std::string make_initramfs(const std::string &root, const Kit &kit, const std::vector<Part> &parts,
                           const std::string &plan) {
  Cpio c;
  for (const char *d : {"/proc", "/sys", "/dev", "/mnt", "/tmp", "/out", "/kit", "/kit/bin", "/kit/sbin", "/kit/modules",
                        "/lib", "/lib/arm-linux-gnueabihf", "/job", "/job/flash", "/job/tree", "/job/sys"})
    c.dir(d);
  c.file_from("/init", kit.guest, 0755);
  c.file_from("/kit/bin/busybox", kit.busybox, 0755);
  // strace starts its program by path: chroot must be a file of its own.
  for (const char *applet : {"sh", "chroot"}) c.symlink(std::string("/kit/bin/") + applet, "busybox");
  c.file_from("/kit/bin/strace", kit.strace, 0755);
  for (const auto &[name, file] : kit.tools) c.file_from("/kit/sbin/" + name, file, 0755);
  c.file_from("/lib/ld-linux-armhf.so.3", kit.ld_so, 0755);
  c.file_from("/lib/arm-linux-gnueabihf/libc.so.6", kit.libc, 0755);
  std::string modules;
  for (const std::string &m : kit.module_order) {
    const std::string dest = "/kit/modules/" + fs::path(m).filename().string();
    c.file_from(dest, m, 0644);
    modules += "module\t" + dest + "\n";
  }
  c.file("/job/plan", modules + plan, 0644);
  c.file("/job/mtd-names", host::read_file(root + "/proc/mtd"), 0644);
  c.tree(root + "/sys/power", "/job/sys/power");
  c.tree(root + "/sys/class/leds", "/job/sys/class/leds");
  for (const Part &p : parts) {
    const std::string n = std::to_string(p.index);
    if (p.kind == "fs" && !p.damaged && !p.kept) c.tree(root + "/.sim/fs/" + p.name, "/job/tree/" + p.name);
    else c.file_from("/job/flash/mtd" + n, root + "/dev/mtd" + n, 0644);
  }
  c.tree(root + "/cache", "/job/tree/.cache");
  // The device's root, its programs as the device build made them.
  c.tree(root, "/device", left_out);
  for (const char *d : {"/device/dev", "/device/proc", "/device/sys", "/device/cache", "/device/lib/arm-linux-gnueabihf"})
    c.dir(d);
  // The device build's busybox where the root has the host's, its reboot
  // applet renamed as there (the stand-in records reboots).
  std::string busybox = host::read_file(kit.busybox);
  if (!host::rename_reboot_applet(busybox)) fail("the reboot applet of " + kit.busybox + " is not where it was");
  if (fs::is_directory(root + "/.sim/arm")) {
    c.tree(root + "/.sim/arm", "/device");
    // The router's own builds of them where there are (without the NAND model).
    if (const std::string release = host::env_or("FOTA_KERNEL_PROGRAMS", ""); !release.empty())
      for (const fs::directory_entry &e : fs::recursive_directory_iterator(root + "/.sim/arm"))
        if (e.is_regular_file() && fs::is_regular_file(release + "/" + e.path().filename().string()))
          c.file_from("/device/" + e.path().lexically_relative(root + "/.sim/arm").string(),
                      release + "/" + e.path().filename().string(), 0755);
  }
  for (const std::string top : {"", "/recovery"}) {
    if (!fs::is_regular_file(root + top + "/bin/busybox")) continue;
    c.file("/device" + top + "/bin/busybox", busybox, 0755);
    for (const char *tool : {"/bin/mount", "/bin/umount"}) c.symlink("/device" + top + tool, top + "/bin/busybox");
    for (const char *tool : {"ubiattach", "ubidetach"})
      c.file_from("/device" + top + "/usr/sbin/" + tool, kit.tools.at(tool), 0755);
    c.file("/device" + top + "/sbin/to_mnt_ubifs.sh", kMountUbifsScript, 0755);
  }
  c.file_from("/device/lib/ld-linux-armhf.so.3", kit.ld_so, 0755);
  c.file_from("/device/lib/arm-linux-gnueabihf/libc.so.6", kit.libc, 0755);
  return c.finish();
}

std::string nandsim_parameters_of(const std::vector<Part> &parts) {
  std::vector<std::string> sizes, bad;
  uint64_t start = 0;
  for (const Part &p : parts) {
    for (uint64_t b : p.bad) bad.push_back(std::to_string(start + b));
    sizes.push_back(std::to_string(p.size / kErase));
    start += p.size / kErase;
  }
  if (start + kCacheMinBlocks > kChipBlocks)
    fail("the partitions and /cache need " + std::to_string(start + kCacheMinBlocks) +
         " erase blocks; nandsim's chip has " + std::to_string(kChipBlocks));
  sizes.push_back(std::to_string(std::min(kCacheMaxBlocks, kChipBlocks - start)));
  std::string out = std::string("id_bytes=") + kChipId + " parts=" + join(sizes, ',');
  if (!bad.empty()) out += " badblocks=" + join(bad, ',');
  if (const std::string more = host::env_or("FOTA_KERNEL_NANDSIM", ""); !more.empty()) out += " " + more;
  return out;
}

// FOTA_KERNEL_FLIP=NAME:OFFSET[:BITS],...: weak bits in programmed pages.
std::string flips_of(const std::vector<Part> &parts) {
  std::string plan;
  std::istringstream list(host::env_or("FOTA_KERNEL_FLIP", ""));
  for (std::string item; std::getline(list, item, ',');) {
    std::vector<std::string> f;
    std::istringstream fields(item);
    for (std::string x; std::getline(fields, x, ':');) f.push_back(x);
    if (f.size() == 2) f.push_back("1");
    auto number = [](const std::string &x) { return !x.empty() && x.find_first_not_of("0123456789") == std::string::npos; };
    const auto part = std::find_if(parts.begin(), parts.end(), [&](const Part &p) { return !f.empty() && p.name == f[0]; });
    if (f.size() != 3 || part == parts.end() || part->kind == "fs" || !number(f[1]) || (f[2] != "1" && f[2] != "2") ||
        std::stoull(f[1]) >= part->size)
      fail("FOTA_KERNEL_FLIP wants NAME:OFFSET[:BITS] of a raw partition, BITS 1 or 2: " + item);
    plan += "flip\t" + std::to_string(part->index) + "\t" + f[1] + "\t" + f[2] + "\n";
  }
  return plan;
}

std::string plan_of(const std::vector<Part> &parts, const std::vector<std::string> &argv, const RunOptions &o) {
  std::string plan = "nandsim\t" + nandsim_parameters_of(parts) + "\n" + flips_of(parts);
  for (const Part &p : parts)
    plan += "part\t" + std::to_string(p.index) + "\t" + p.name + "\t" + p.kind + "\t" + (p.fs_type.empty() ? "-" : p.fs_type) +
            "\t" + p.mount_point + "\t" + p.options + "\t" + (p.kind == "fs" && !p.damaged && !p.kept ? "tree" : "flash") + "\n";
  plan += "part\t" + std::to_string(parts.size()) + "\t.cache\tcache\tubifs\t/cache\t\ttree\n";
  for (const std::string &e : o.env) plan += "env\t" + e + "\n";
  if (!o.wrap.empty()) plan += "wrap\t" + join(o.wrap, '\t') + "\n";
  plan += "argv\t" + join(argv, '\t') + "\n";
  plan += "time_limit\t" + std::to_string(o.time_limit) + "\n";
  if (const std::string cut = host::env_or("FOTA_KERNEL_CACHE_CUT", ""); !cut.empty()) {
    std::vector<std::string> f;
    std::istringstream fields(cut);
    for (std::string x; std::getline(fields, x, ':');) f.push_back(x);
    const bool go_on = !f.empty() && f.back() == "go-on";
    if (go_on) f.pop_back();
    if (f.size() == 1) f.push_back(f[0]);
    auto number = [](const std::string &x) { return !x.empty() && x.find_first_not_of("0123456789") == std::string::npos; };
    if (f.size() != 2 || !number(f[0]) || !number(f[1]))
      fail("FOTA_KERNEL_CACHE_CUT wants MIN[:MAX][:go-on] (UBI header writes)");
    plan += "cache_cut\t" + f[0] + "\t" + f[1] + "\t" + (go_on ? "go-on" : "stop") + "\n";
  }
  return plan;
}

// The device folder after the run: flash contents (good blocks of the raw
// partitions), the file systems' trees, /cache, the root's changed folders.
void merge(const std::string &root, const std::vector<Part> &parts, const std::string &out) {
  for (const Part &p : parts) {
    const std::string n = std::to_string(p.index), dump = host::read_file(out + "/flash/mtd" + n);
    if (dump.size() != p.size) fail("the guest gave back no flash for " + p.name);
    const int fd = open((root + "/dev/mtd" + n).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot write " + root + "/dev/mtd" + n);
    for (uint64_t off = 0; off < p.size; off += kErase) {
      if (std::find(p.bad.begin(), p.bad.end(), off / kErase) != p.bad.end()) continue;
      if (pwrite(fd, dump.data() + off, kErase, static_cast<off_t>(off)) != static_cast<ssize_t>(kErase)) {
        close(fd);
        fail("cannot write " + root + "/dev/mtd" + n);
      }
    }
    close(fd);
    // The block devices over the partition (KFTL, mtdblock) read it as it is.
    for (const char *view : {"/dev/kftl", "/dev/mtdblock"})
      if (fs::is_regular_file(root + view + n)) host::write_file(root + view + n, dump);
  }
  auto untar = [&](const std::string &archive, const std::string &dest) {
    if (!fs::is_regular_file(archive)) fail("the guest gave back no " + fs::path(archive).filename().string());
    fs::create_directories(dest);
    if (host::run({"tar", "-x", "-f", archive, "-C", dest, "--same-owner", "-p"}) != 0) fail("cannot unpack " + archive);
  };
  // A volume whose flash the run left as it was keeps its tree; one that no
  // longer mounts gives none: its folder is left empty, and it is no longer
  // the volume of a tree.
  for (const Part &p : parts)
    if (p.kind == "fs") {
      const std::string tree = root + "/.sim/fs/" + p.name, archive = out + "/tree/" + p.name + ".tar";
      fs::remove(kept_mark(root, p.name));
      if (fs::exists(out + "/tree/" + p.name + ".same")) {
        host::write_file(kept_mark(root, p.name), p.fingerprint.empty() ? tree_fingerprint(tree) : p.fingerprint);
        continue;
      }
      fs::remove_all(tree);
      fs::create_directories(tree);
      if (!fs::is_regular_file(archive)) continue;
      untar(archive, tree);
      host::write_file(kept_mark(root, p.name), tree_fingerprint(tree));
    }
  // The root's folders: each one the archive holds replaces the folder of that name.
  std::string names;
  if (host::run({"tar", "-t", "-f", out + "/root.tar"}, &names) != 0) fail("cannot read " + out + "/root.tar");
  std::set<std::string> tops;
  for (const std::string &line : lines_of(names)) {
    std::string top = line.starts_with("./") ? line.substr(2) : line;
    if (top.starts_with(".sim/")) tops.insert(top.substr(0, top.find('/', 5)));
    else tops.insert(top.substr(0, top.find('/')));
  }
  for (const std::string &t : tops)
    if (!t.empty() && t != ".sim") fs::remove_all(root + "/" + t);
  untar(out + "/root.tar", root);
  fs::remove_all(root + "/cache");
  untar(out + "/tree/.cache.tar", root + "/cache");
  for (const char *d : {"/sys/power", "/sys/class/leds"}) fs::remove_all(root + d);
  untar(out + "/sys.tar", root + "/sys");
}

}  // namespace

bool selected() { return host::env_or("FOTA_DEVICE_BACKEND", "") == "kernel"; }

std::string nandsim_parameters(const std::string &root) { return nandsim_parameters_of(partitions_of(root)); }

RunResult run(const std::string &root_in, const std::vector<std::string> &argv, const RunOptions &o) {
  check_options(o);
  std::error_code ec;
  const std::string root = fs::canonical(root_in, ec).string();
  if (ec || !fs::is_regular_file(root + "/.sim/device-root")) throw DeviceError(root_in + " is not a device root");
  for (const fs::directory_entry &e : fs::directory_iterator(root + "/dev")) {
    char armed[32] = {};
    if (e.path().filename().string().starts_with("mtd") &&
        getxattr(e.path().c_str(), kNandPowerCutAttr, armed, sizeof armed - 1) > 0 && std::atoll(armed) > 0)
      fail("a power cut at a flash operation needs the NAND model; cut at a system call instead");
  }
  if (fs::exists(root + "/.sim/unmountable"))
    fail("a volume that never mounts is the stand-in mount's; on flash, corrupt() without always");
  // The kit's thousands of files are looked through once a process.
  static const Kit kit = Kit::find();
  const std::vector<Part> parts = partitions_of(root);
  const std::string work = root + "/.sim/kernel";
  fs::remove_all(work);
  fs::create_directories(work + "/out");
  host::write_file(work + "/initramfs.cpio", make_initramfs(root, kit, parts, plan_of(parts, argv, o)));
  // The guest writes its tar from the start of this disk.
  {
    const int fd = open((work + "/out.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, 1ll << 30) != 0) fail("cannot make the guest's disk");
    close(fd);
  }
  const std::vector<std::string> qemu = {
      host::env_or("FOTA_QEMU_SYSTEM_ARM", "qemu-system-arm"), "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-smp", host::env_or("FOTA_KERNEL_CPUS", "2"),
      "-m", "1024", "-display", "none", "-monitor", "none", "-nic", "none", "-no-reboot",
      "-serial", "file:" + work + "/console.log", "-kernel", kit.vmlinuz, "-initrd", work + "/initramfs.cpio",
      "-append", "console=ttyAMA0 rdinit=/init cryptomgr.notests quiet loglevel=3 panic=-1",
      "-drive", "file=" + work + "/out.img,format=raw,if=none,id=out", "-device", "virtio-blk-device,drive=out"};
  std::string qemu_said;
  if (host::run(qemu, &qemu_said) != 0) fail("qemu-system-arm failed: " + qemu_said);
  const std::string console = host::read_file(work + "/console.log");
  if (console.find("] done 0") == std::string::npos)
    fail("the guest did not finish; its console (" + work + "/console.log) ends:\n" +
         console.substr(console.size() > 3000 ? console.size() - 3000 : 0));
  if (host::run({"tar", "-x", "-f", work + "/out.img", "-C", work + "/out"}) != 0) fail("cannot read the guest's disk");
  // FOTA_KERNEL_KEEP=1 keeps what went in and came out, for a look.
  const bool keep = host::env_or("FOTA_KERNEL_KEEP", "") == "1";
  if (!keep) fs::remove(work + "/out.img"), fs::remove(work + "/initramfs.cpio");
  merge(root, parts, work + "/out");
  RunResult r;
  r.status = std::stoi(host::read_file(work + "/out/status"));
  r.output = host::read_file(work + "/out/output");
  r.timed_out = o.time_limit > 0 && r.status == 124;
  for (const char *kept : {"elapsed", "dmesg", "cache_cut"})
    if (fs::is_regular_file(work + "/out/" + kept)) fs::copy_file(work + "/out/" + kept, work + "/" + kept);
  if (!o.capture) std::fwrite(r.output.data(), 1, r.output.size(), stdout), std::fflush(stdout);
  if (!keep) fs::remove_all(work + "/out");
  return r;
}

}  // namespace simdevice::kernel
