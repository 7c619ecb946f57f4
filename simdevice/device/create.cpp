// Laying out a device root: the cached base (folders, busybox, device nodes,
// /proc files, stand-in tools) copied, then the plan's steps in order.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "hosttools/pkgbuild/layout.h"
#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/device/tools_embedded.h"
#include "simdevice/state/device_state.h"

namespace simdevice {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string &why) { throw DeviceError(why); }

std::string join(const std::vector<uint64_t> &v, char sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? std::string(1, sep) : "") + std::to_string(v[i]);
  return s;
}

using host::lines_of;

bool plain_component(const std::string &s) { return !s.empty() && s.find('/') == std::string::npos && s != "." && s != ".."; }

// 32-bit little-endian ARM: ELF class 1, machine 40.
bool is_arm(const std::string &path) {
  unsigned char h[20] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char *>(h), sizeof h);
  return in.gcount() == sizeof h && std::memcmp(h, "\x7f" "ELF", 4) == 0 && h[18] == 40 && h[19] == 0;
}

// The fields of "readelf -d" lines such as " 0x...(NEEDED)  Shared library: [libc.so.6]".
std::vector<std::string> readelf_values(const std::string &text, const std::string &tag) {
  std::vector<std::string> values;
  for (const std::string &line : lines_of(text)) {
    if (line.find(tag) == std::string::npos) continue;
    size_t open = line.rfind('['), close = line.rfind(']');
    if (open != std::string::npos && close != std::string::npos && close > open)
      values.push_back(line.substr(open + 1, close - open - 1));
  }
  return values;
}

std::string base_key_of(const std::vector<std::string> &inputs, int links) {
  // FNV-1a over the inputs' bytes: a new build of devroot or busybox is a new base.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  };
  for (const std::string &f : inputs) {
    std::string bytes = host::read_file(f);
    mix(bytes.data(), bytes.size());
  }
  const std::string n = std::to_string(links);
  mix(n.data(), n.size());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

bool newer_than(const struct stat &a, const struct stat &b) {
  return a.st_mtim.tv_sec > b.st_mtim.tv_sec ||
         (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec > b.st_mtim.tv_nsec);
}

}  // namespace

// The root under construction, and what its steps do.
class RootBuilder {
 public:
  RootBuilder(std::string root, const std::set<std::string> &bin_dests, std::string bin_dir)
      : root_(std::move(root)), bin_dests_(bin_dests), bin_dir_(std::move(bin_dir)) {}

  const std::string &root() const { return root_; }
  std::string at(const std::string &path) const { return root_ + (path.starts_with('/') ? "" : "/") + path; }

  void copy_into(const std::string &src, const std::string &dest) {
    fs::create_directories(fs::path(at(dest)).parent_path());
    host::copy_file(src, at(dest));
  }

  void install_bin(std::string src, const std::string &dest_in) {
    const std::string dest = dest_in.empty() ? "/usr/bin/" + fs::path(src).filename().string() : dest_in;
    // The device build stands in for the host's programs of the same name
    // (test programs under /test/ stay the host's).
    const std::string device_bin = host::env_or("DEVROOT_DEVICE_BIN", "");
    if (!device_bin.empty() && !dest.starts_with("/test/")) {
      const std::string alt = device_bin + "/" + fs::path(src).filename().string();
      if (fs::is_regular_file(alt)) src = alt;
    }
    if (!fs::exists(src)) die("no such program: " + src);
    if (is_arm(src)) return install_arm(src, dest);
    copy_into(src, dest);
    chmod(at(dest).c_str(), 0755);
    const std::string ldd = host::cached_output("lib_deps", src, {"ldd", src}, true);
    for (const std::string &line : lines_of(ldd)) {
      // "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" or "\t/lib64/ld-linux-x86-64.so.2 (0x...)"
      std::string lib;
      if (size_t arrow = line.find("=> /"); arrow != std::string::npos)
        lib = line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
      else if (size_t s = line.find_first_not_of(" \t"); s != std::string::npos && line[s] == '/')
        lib = line.substr(s, line.find(' ', s) - s);
      if (!lib.empty() && !fs::exists(at(lib))) copy_into(lib, lib);
    }
  }

  // 32-bit ARM programs run under qemu-user, named in a small launcher at the
  // program's path, so no binfmt registration of the host is needed or changed.
  void install_arm(const std::string &src, const std::string &dest) {
    const std::string sysroot = host::env_or("DEVROOT_ARM_SYSROOT", "/usr/arm-linux-gnueabihf");
    if (access(at("/.sim/qemu-arm").c_str(), X_OK) != 0) {
      std::string qemu = host::env_or("DEVROOT_QEMU_ARM", "");
      for (const char *name : {"qemu-arm-static", "qemu-arm"}) {
        if (!qemu.empty()) break;
        std::string out;
        if (host::run({"sh", "-c", std::string("command -v ") + name}, &out) == 0) qemu = lines_of(out).at(0);
      }
      if (qemu.empty()) die(src + " is an ARM program: install qemu-user-static");
      std::string headers;
      host::run({"readelf", "-l", qemu}, &headers);
      if (headers.find("program interpreter") != std::string::npos)
        die(qemu + " is not static: it cannot run inside the root");
      copy_into(qemu, "/.sim/qemu-arm");
    }
    copy_into(src, "/.sim/arm" + dest);
    chmod(at("/.sim/arm" + dest).c_str(), 0755);
    fs::create_directories(fs::path(at(dest)).parent_path());
    unlink(at(dest).c_str());
    host::write_file(at(dest), "#!/bin/sh\nexec /.sim/qemu-arm -0 \"$0\" /.sim/arm" + dest + " \"$@\"\n");
    chmod(at(dest).c_str(), 0755);
    const std::string headers = host::cached_output("arm_headers", src, {"readelf", "-l", src});
    for (const std::string &line : lines_of(headers)) {
      size_t p = line.find("interpreter: ");
      if (p == std::string::npos) continue;
      const std::string interp = line.substr(p + 13, line.rfind(']') - p - 13);
      if (!fs::exists(at(interp))) copy_into(sysroot + "/lib/" + fs::path(interp).filename().string(), interp);
    }
    // The libraries it needs, recursively.
    std::vector<std::string> todo{src};
    std::set<std::string> seen;
    while (!todo.empty()) {
      const std::string f = todo.back();
      todo.pop_back();
      const std::string dyn = host::cached_output("arm_dynamic", f, {"readelf", "-d", f});
      std::vector<std::string> dirs;
      for (const std::string &rp : readelf_values(dyn, "PATH)")) {
        std::istringstream parts(rp);
        for (std::string d; std::getline(parts, d, ':');) dirs.push_back(d);
      }
      dirs.insert(dirs.end(), {sysroot + "/lib", "/usr/lib/arm-linux-gnueabihf", "/lib/arm-linux-gnueabihf"});
      for (const std::string &name : readelf_values(dyn, "(NEEDED)")) {
        if (!seen.insert(name).second) continue;
        std::string found;
        for (const std::string &d : dirs)
          if (fs::exists(d + "/" + name)) {
            found = d + "/" + name;
            break;
          }
        if (found.empty()) die(src + " needs " + name + ", found neither beside it nor in " + sysroot);
        todo.push_back(found);
        // The project's own libraries keep their path (the program's run path
        // names it); the system's go where the ARM loader looks.
        const bool system = found.starts_with(sysroot + "/") || found.find("/lib/arm-linux-gnueabihf/") != std::string::npos;
        const std::string to = system ? "/lib/arm-linux-gnueabihf/" + name : found;
        if (!fs::exists(at(to))) copy_into(found, to);
      }
    }
  }

  // NV settings live in /etc_rw/nv/<file>, one "key=value" line each; a key
  // seeded again replaces its line.
  void seed_nv(const std::string &file, const std::string &key, const std::string &value) {
    if (!plain_component(file) || key.empty() || key.find('=') != std::string::npos) die("--nv wants FILE:KEY=VALUE");
    const std::string dir = at("/etc_rw/nv");
    fs::create_directories(dir);
    chmod(dir.c_str(), 0700);
    std::string kept;
    for (const std::string &line : lines_of(host::read_file(dir + "/" + file)))
      if (!line.starts_with(key + "=")) kept += line + "\n";
    host::write_file(dir + "/" + file, kept + key + "=" + value + "\n");
  }

  int partition_count() const {
    int n = 0;
    for (const std::string &line : lines_of(host::read_file(at("/proc/mtd"))))
      if (line.starts_with("mtd")) ++n;
    return n;
  }

  // The next partition in index order: a /proc/mtd line, /dev/mtdN as a NAND
  // image with its geometry, /dev/kftlN and /dev/mtdblockN as plain files of
  // the partition's size. what leads the messages.
  void new_partition(const std::string &what, const FlashPartition &p, bool nand = true) {
    if (p.page == 0 || (p.page & (p.page - 1)) != 0)
      die(what + ": page size " + std::to_string(p.page) + " is not a power of two");
    if (p.erase == 0 || p.erase % p.page != 0)
      die(what + ": erase size " + std::to_string(p.erase) + " is not a whole number of pages (" +
          std::to_string(p.page) + " bytes)");
    if (p.size == 0) die(what + ": size 0: a partition holds at least one erase block");
    if (nand && p.size % p.erase != 0)
      die(what + ": size " + std::to_string(p.size) + " is not a whole number of erase blocks (" +
          std::to_string(p.erase) + " bytes)");
    const uint64_t blocks = p.size / p.erase;
    std::set<uint64_t> seen;
    for (uint64_t b : p.bad) {
      if (b >= blocks)
        die(what + ": bad block " + std::to_string(b) + " is past the end (the partition has " +
            std::to_string(blocks) + " blocks)");
      if (!seen.insert(b).second) die(what + ": bad block " + std::to_string(b) + " is given twice");
    }
    if (partition_index(root_, p.name) >= 0) die(what + ": a partition of that name exists already");
    const int index = partition_count();
    std::string table = host::read_file(at("/proc/mtd"));
    if (table.empty()) table = "dev:    size   erasesize  name\n";
    char line[128];
    std::snprintf(line, sizeof line, "mtd%d: %08llx %08llx \"", index, static_cast<unsigned long long>(p.size),
                  static_cast<unsigned long long>(p.erase));
    host::write_file(at("/proc/mtd"), table + line + p.name + "\"\n");

    const std::string n = std::to_string(index);
    const std::string mtd = at("/dev/mtd" + n), kftl = at("/dev/kftl" + n), block = at("/dev/mtdblock" + n);
    {
      // Erased flash, made without reading the host's /dev.
      const std::string erased(1 << 16, '\xff');
      std::ofstream a(mtd, std::ios::binary), b(kftl, std::ios::binary), c(block, std::ios::binary);
      for (uint64_t left = p.size; left > 0;) {
        const size_t k = std::min<uint64_t>(left, erased.size());
        a.write(erased.data(), k), b.write(erased.data(), k), c.write(erased.data(), k);
        left -= k;
      }
      if (!a || !b || !c) die(what + ": cannot write the flash files");
    }
    // Every image carries its geometry, defaults included: the flash tool takes
    // only such files for images.
    const std::string geometry = "erasesize=" + std::to_string(p.erase) + " writesize=" + std::to_string(p.page) +
                                 " oobsize=" + std::to_string(p.oob) + " bad=" + join(p.bad, ',');
    if (setxattr(mtd.c_str(), "user.nand", geometry.data(), geometry.size(), 0) != 0)
      die(what + ": cannot set the flash geometry of " + mtd + ": " + std::strerror(errno) +
          " (the folder's file system needs user extended attributes)");
    if (p.image.empty()) return;

    const std::string image = host::read_file(p.image);
    // A partition that is no raw NAND (KFTL, block device) holds the image as it stands.
    const uint64_t needed = nand ? (image.size() + p.erase - 1) / p.erase : 0;
    std::vector<std::string> plain{kftl, block};
    if (!nand) plain.push_back(mtd);
    int fd = open(mtd.c_str(), O_WRONLY | O_CLOEXEC);
    uint64_t phys = 0;
    for (uint64_t logical = 0; logical < needed; ++logical, ++phys) {
      while (phys < blocks && seen.count(phys)) ++phys;
      if (phys >= blocks) {
        close(fd);
        die(what + ": image does not fit the good blocks: " + std::to_string(image.size()) + " bytes need " +
            std::to_string(needed) + " blocks of " + std::to_string(p.erase) + " bytes, the partition has " +
            std::to_string(blocks - seen.size()) + " good blocks");
      }
      const uint64_t off = logical * p.erase, len = std::min<uint64_t>(p.erase, image.size() - off);
      if (pwrite(fd, image.data() + off, len, static_cast<off_t>(phys * p.erase)) != static_cast<ssize_t>(len)) {
        close(fd);
        die(what + ": cannot write " + mtd);
      }
    }
    close(fd);
    if (image.size() > p.size)
      die(what + ": image larger than the partition: " + std::to_string(image.size()) + " bytes, the partition holds " +
          std::to_string(p.size));
    for (const std::string &f : plain) {
      std::fstream o(f, std::ios::binary | std::ios::in | std::ios::out);
      o.write(image.data(), static_cast<std::streamsize>(image.size()));
      if (!o) die(what + ": cannot write " + f);
    }
  }

  // The tree of file system name from a folder or a tar or cpio archive, with
  // modes, owners, links and times; a second tree of the name replaces it.
  void seed_fs(const std::string &name, const std::string &src, const std::string &what) {
    if (!plain_component(name) || src.empty()) die("--fs wants NAME:DIR");
    const std::string dest = at("/.sim/fs/" + name);
    fs::create_directories(at("/.sim/fs"));
    fs::remove_all(dest);
    struct stat st {};
    if (stat(src.c_str(), &st) != 0) die(what + ": no such folder or archive: " + src);
    if (S_ISDIR(st.st_mode)) {
      host::copy_tree(src, dest);
      return;
    }
    fs::create_directory(dest);
    char magic[7] = {};
    std::ifstream(src, std::ios::binary).read(magic, 6);
    if (std::string(magic, 5) == "07070" && std::strchr("127", magic[5]) != nullptr) {
      unpack_cpio(name, src, dest);
    } else if (host::run({"tar", "-xpf", src, "--numeric-owner", "-C", dest}) != 0) {
      die("--fs " + name + ": cannot unpack " + src);
    }
  }

  // Inside the root, where a member named out of the tree can do no harm.
  void unpack_cpio(const std::string &name, const std::string &src, const std::string &dest) {
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) die("--fs " + name + ": cannot read " + src);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in, 0);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      if (chroot(root_.c_str()) != 0 || chdir(("/.sim/fs/" + name).c_str()) != 0) _exit(126);
      execl("/bin/busybox", "cpio", "-idmu", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("--fs " + name + ": cannot unpack " + src);
    cpio_link_owners(src, dest);
  }

  // busybox cpio leaves links owned by root: their owners from the archive's
  // (newc) headers, only where no link lies on the way.
  static void cpio_link_owners(const std::string &archive, const std::string &tree) {
    const std::string a = host::read_file(archive);
    auto hex = [&](size_t at, size_t field) { return std::stoul(a.substr(at + 6 + field * 8, 8), nullptr, 16); };
    for (size_t at = 0; at + 110 <= a.size() && a.compare(at, 5, "07070") == 0;) {
      const unsigned long mode = hex(at, 1), uid = hex(at, 2), gid = hex(at, 3), size = hex(at, 6),
                          namesize = hex(at, 11);
      std::string name = a.substr(at + 110, namesize);
      name = name.substr(0, name.find('\0'));
      at = (at + 110 + namesize + 3) / 4 * 4;
      at = (at + size + 3) / 4 * 4;
      if (name == "TRAILER!!!") break;
      if ((mode & 0170000) != 0120000) continue;
      while (name.starts_with("./")) name.erase(0, 2);
      std::string path = tree;
      bool ok = !name.empty();
      std::istringstream parts(name);
      std::vector<std::string> comps;
      for (std::string c; std::getline(parts, c, '/');) comps.push_back(c);
      for (size_t i = 0; ok && i + 1 < comps.size(); ++i) {
        path += "/" + comps[i];
        struct stat st {};
        ok = comps[i] != ".." && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (ok) lchown((tree + "/" + name).c_str(), uid, gid);
    }
  }

  // A complete device from a layout file, read by the package builder's reader.
  void apply_layout(const std::string &file) {
    if (layout_done_) die("--layout given twice");
    layout_done_ = true;
    if (!fs::is_regular_file(file)) die("--layout: no such file: " + file);
    pkgbuild::Layout layout;
    try {
      layout = pkgbuild::load_layout(file);
    } catch (const pkgbuild::LayoutError &e) {
      die(e.what());
    }
    // The boot loader's flag: first, as on the device.
    if (partition_index(root_, "updateflag") < 0 && layout.find("updateflag") == nullptr) {
      FlashPartition flag;
      flag.name = "updateflag";
      flag.size = 512u << 10;
      new_partition(file + ": updateflag", flag);
    }
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
      const pkgbuild::LayoutPartition &lp = layout.partitions[i];
      const std::string field = file + ": partitions[" + std::to_string(i) + "]";
      if (!lp.image.empty() && !fs::is_regular_file(lp.image)) die(field + ".image: no such file: " + lp.image);
      const bool nand = lp.kind == pkgbuild::PartitionKind::mtd || lp.kind == pkgbuild::PartitionKind::fs;
      const int index = partition_count();
      FlashPartition p;
      p.name = lp.name, p.size = lp.size, p.erase = lp.erase, p.page = lp.page, p.bad = lp.bad, p.image = lp.image;
      new_partition(field, p, nand);
      if (lp.kind != pkgbuild::PartitionKind::fs) continue;
      if (!lp.tree.empty())
        seed_fs(lp.name, lp.tree, field + ".tree");
      else
        fs::create_directories(at("/.sim/fs/" + lp.name));
      if (!lp.mount_point.empty()) {
        fs::create_directories(at(lp.mount_point));
        host::write_file(at("/etc/fstab"),
                         "/dev/mtdblock" + std::to_string(index) + " " + lp.mount_point + " " +
                             (lp.mount_type.empty() ? "auto" : lp.mount_type) + " defaults 0 0\n",
                         true);
      }
    }
    for (const auto &[nv_file, settings] : layout.nv)
      for (const auto &[key, value] : settings) seed_nv(nv_file, key, value);
    host::write_file(at("/mnt/imagefs/fotaflag"), "");

    // The device programs, but where a bin() puts its own.
    std::string programs = bin_dir_;
    if (programs.empty()) programs = host::env_or("DEVROOT_DEVICE_BIN", "");
    if (programs.empty()) programs = host::self_dir();
    for (auto [name, dest] : {std::pair{"fota_ulo", "/usr/bin/fota_ulo"}, {"nvserviced", "/sbin/nvserviced"}}) {
      if (bin_dests_.count(dest)) continue;
      if (!fs::is_regular_file(programs + "/" + name))
        die(std::string("--layout: no ") + name + " in " + programs +
            ": build the device programs (scripts/build.sh), or name their folder with --bin-dir DIR or "
            "DEVROOT_DEVICE_BIN");
      install_bin(programs + "/" + name, dest);
    }
  }

  // Settings area initialised from the factory settings, complete and sound.
  void add_nvarea() {
    const std::string img = at("/mnt/imagefs"), psnv = at("/etc_rw/psnv");
    for (const std::string &d : {img, psnv, at("/etc_rw/nv/main"), at("/etc_rw/nv/backup"), at("/etc_ro")})
      fs::create_directories(d);
    std::string factory;
    for (int i = 1; i <= 200; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "factory_setting_%03d=%d\n", i, i * 7);
      factory += line;
    }
    host::write_file(img + "/nvrwall.bin", factory);
    std::string sum;
    if (host::run({"md5sum", img + "/nvrwall.bin"}, &sum) != 0) die("--nvarea: md5sum failed");
    const std::string hash = sum.substr(0, sum.find(' ')) + "\n";
    host::write_file(img + "/nvrwall.hash", hash);
    host::write_file(psnv + "/nvrwall.hash", hash);
    host::write_file(psnv + "/rw_work", factory);
    host::write_file(psnv + "/rw_backup", factory);
    for (const char *f : {"fac_flag", "work_flag", "backup_flag"}) host::write_file(psnv + "/" + f, "1\n");
    std::string first;
    std::vector<std::string> lines = lines_of(factory);
    for (size_t i = 0; i < 20; ++i) first += lines[i] + "\n";
    host::write_file(at("/etc_rw/nv/main/cfg"), first);
    host::write_file(at("/etc_rw/nv/backup/cfg"), first);
    std::string userdata(6000, '\0');
    for (size_t i = 0; i < userdata.size(); ++i) userdata[i] = static_cast<char>((i * 13 + 7) & 255);
    host::write_file(at("/etc_ro/ap_userdata.img"), userdata);
  }

  // The volume on the partition does not mount: its flash begins with the
  // corruption stamp (which an erase clears), or its name is listed as never mounting.
  void corrupt(const std::string &name, bool always) {
    const int index = partition_index(root_, name);
    if (index < 0) die("--corrupt " + name + ": no such partition (give --mtd first)");
    std::fstream o(at("/dev/mtd" + std::to_string(index)), std::ios::binary | std::ios::in | std::ios::out);
    o.write(kCorruptStamp, std::strlen(kCorruptStamp));
    if (!o) die("--corrupt " + name + ": cannot write the flash");
    if (always) {
      fs::create_directories(at("/.sim"));
      host::write_file(at("/.sim/unmountable"), name + "\n", true);
    }
  }

  void led(const std::string &name) {
    if (!plain_component(name)) die("--led wants a name");
    const std::string d = at("/sys/class/leds/" + name);
    fs::create_directories(d);
    host::write_file(d + "/brightness", "0\n");
    host::write_file(d + "/trigger", "[none] timer\n");
    host::write_file(d + "/delay_on", "0\n");
    host::write_file(d + "/delay_off", "0\n");
  }

  void tool(const std::string &name, const std::string &mode, const std::string &code) {
    if (!plain_component(name)) die("--tool wants NAME:MODE[:CODE]");
    if (mode != "fail" && mode != "exit" && mode != "noop") die("--tool mode is fail, exit or noop");
    fs::create_directories(at("/.sim/tools"));
    host::write_file(at("/.sim/tools/" + name), mode + (code.empty() ? "" : " " + code) + "\n");
  }

  // The power-loss layer: its program and its options (one line) in /.sim;
  // runs start it over /cache when /.sim/powerloss exists.
  void powerloss(const std::string &program) {
    if (!fs::is_regular_file(program) || access(program.c_str(), X_OK) != 0) die("no such program: " + program);
    copy_into(program, "/.sim/powerfs");
    chmod(at("/.sim/powerfs").c_str(), 0755);
    if (!fs::exists(at("/.sim/powerloss"))) host::write_file(at("/.sim/powerloss"), "");
  }

 private:
  std::string root_;
  const std::set<std::string> &bin_dests_;
  std::string bin_dir_;
  bool layout_done_ = false;
};

namespace {

// Stand-in device tools over busybox's, in the system and in /recovery/.
void install_standins(RootBuilder &b) {
  for (const char *copy : {"/bin/busybox", "/recovery/bin/busybox"}) {
    std::string bytes = host::read_file(b.at(copy));
    if (host::rename_reboot_applet(bytes)) host::write_file(b.at(copy), bytes);
    else std::fprintf(stderr, "devroot: warning: reboot applet of %s not renamed\n", copy);
  }
  fs::create_directories(b.at("/.sim/tools"));
  for (const EmbeddedFile &tool : embedded_tools()) {
    const std::string name = tool.name;
    std::vector<std::string> dests;
    if (name == "standin.sh") dests = {"/.sim/standin.sh"};
    else if (name == "mount" || name == "umount") dests = {"/bin/" + name, "/recovery/bin/" + name};
    else if (name == "reboot" || name == "app_monitor.sh" || name == "to_mnt_ubifs.sh")
      dests = {"/sbin/" + name, "/recovery/sbin/" + name};
    else if (name == "nv") dests = {"/bin/nv", "/recovery/bin/nv"};
    else if (name == "ubiattach" || name == "ubidetach") dests = {"/usr/sbin/" + name, "/recovery/usr/sbin/" + name};
    for (const std::string &d : dests) {
      fs::create_directories(fs::path(b.at(d)).parent_path());
      unlink(b.at(d).c_str());
      host::write_file(b.at(d), std::string(reinterpret_cast<const char *>(tool.data), tool.size));
      chmod(b.at(d).c_str(), 0755);
    }
  }
}

// The fixed part of every root: folders, busybox, device nodes, /proc files and
// the stand-in tools. Built once per version of its inputs and copied, which
// makes a fresh root cheap enough for one per test case.
void build_base(const std::string &root, bool links) {
  static const std::set<std::string> none;
  RootBuilder b(root, none, "");
  for (const char *d : {"bin", "sbin", "usr/bin", "usr/sbin", "lib", "etc", "etc_ro", "etc_rw", "cache/kovo_fota",
                        "tmp", "dev", "proc", "sys/power", "sys/class/leds", "sys/devices/virtual/ubi",
                        "mnt/imagefs", "mnt/userdata", "mnt/nvrofs", "recovery/bin", "recovery/sbin",
                        "recovery/usr/bin", "recovery/usr/sbin", "var/run", "root", ".sim"})
    fs::create_directories(b.at(d));
  chmod(b.at("/tmp").c_str(), 01777);
  // Device tests start only where this is: they write /dev, /proc/mtd and /sys.
  host::write_file(b.at("/.sim/device-root"), "");
  const std::string busybox = host::env_or("DEVROOT_BUSYBOX", "/bin/busybox");
  host::copy_file(busybox, b.at("/bin/busybox"));
  if (host::run({"chroot", root, "/bin/busybox", "--install", "-s"}) != 0)
    die("cannot install busybox's applets in " + root);
  // The recovery system carries its own copies of the device tools.
  host::copy_file(busybox, b.at("/recovery/bin/busybox"));
  std::string applets;
  if (host::run({busybox, "--list-full"}, &applets) != 0) die("cannot list the applets of " + busybox);
  for (const std::string &a : lines_of(applets)) {
    if (a.empty() || a == "bin/busybox") continue;
    fs::create_directories(fs::path(b.at("/recovery/" + a)).parent_path());
    symlink("/recovery/bin/busybox", b.at("/recovery/" + a).c_str());
  }
  for (auto [name, minor, mode] : {std::tuple{"null", 3, 0666}, {"zero", 5, 0666}, {"urandom", 9, 0444}})
    if (mknod(b.at(std::string("/dev/") + name).c_str(), S_IFCHR | mode, makedev(1, minor)) != 0 &&
        std::string(name) == "null")
      host::write_file(b.at("/dev/null"), "");
  host::write_file(b.at("/sys/power/wake_lock"), "");
  host::write_file(b.at("/sys/power/wake_unlock"), "");
  host::write_file(b.at("/proc/mtd"), "");
  host::write_file(b.at("/proc/mounts"), "rootfs / rootfs rw 0 0\n");
  host::write_file(b.at("/proc/meminfo"),
                   "MemTotal:         262144 kB\nMemFree:          131072 kB\nMemAvailable:     196608 kB\n");
  fs::create_directories(b.at("/proc/.kernel"));
  symlink(".kernel/self", b.at("/proc/self").c_str());
  symlink(".kernel/thread-self", b.at("/proc/thread-self").c_str());
  if (links) host::make_pid_links(b.at("/proc"));
  host::write_file(b.at("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
  host::write_file(b.at("/etc/group"), "root:x:0:\n");
  install_standins(b);
}

// Path of the cached base root, built on first use; empty without a cache.
std::string base_root() {
  const std::string cache = host::cache_dir();
  if (cache.empty()) return "";
  const std::string self = "/proc/self/exe", busybox = host::env_or("DEVROOT_BUSYBOX", "/bin/busybox");
  const int links = host::pid_link_count();
  std::string exe = fs::read_symlink(self).string(), stamp_name = exe + "%" + busybox + "%" + std::to_string(links);
  for (char &c : stamp_name)
    if (c == '/') c = '%';
  // The key's last value, while it is newer than its inputs: hashing them
  // costs more than the copy.
  const std::string stamp = cache + "/key" + stamp_name;
  std::string key;
  struct stat st {}, in {};
  if (stat(stamp.c_str(), &st) == 0) {
    key = host::read_file(stamp);
    for (const std::string &f : {exe, busybox})
      if (stat(f.c_str(), &in) != 0 || !newer_than(st, in)) key.clear();
  }
  if (key.empty()) {
    key = base_key_of({exe, busybox}, links);
    fs::create_directories(cache);
    const std::string tmp = stamp + "." + std::to_string(getpid());
    host::write_file(tmp, key);
    fs::rename(tmp, stamp);
  }
  const std::string base = cache + "/" + key;
  if (!fs::is_directory(base)) {
    std::string part = cache + "/.part.XXXXXX";
    if (mkdtemp(part.data()) == nullptr) die("cannot make a folder in " + cache);
    build_base(part, false);
    // Another run may have finished first; either copy is the same.
    if (rename(part.c_str(), base.c_str()) != 0) fs::remove_all(part);
  }
  return base;
}

uint64_t checked(uint64_t v, const char *what) {
  if (v == 0) die(std::string(what) + " must be positive");
  return v;
}

}  // namespace

DevicePlan &DevicePlan::layout(const std::string &file) {
  steps_.push_back([file](RootBuilder &b) { b.apply_layout(file); });
  return *this;
}
DevicePlan &DevicePlan::bin_dir(const std::string &dir) {
  bin_dir_ = dir;
  steps_.push_back([dir](RootBuilder &) {
    if (!fs::is_directory(dir)) die("--bin-dir: no such folder: " + dir);
  });
  return *this;
}
DevicePlan &DevicePlan::package(const std::string &file) {
  steps_.push_back([file](RootBuilder &b) {
    if (!fs::is_regular_file(file)) die("--package: no such file: " + file);
    b.copy_into(file, "/cache/kovo_fota/delta.package");
  });
  return *this;
}
DevicePlan &DevicePlan::bin(const std::string &src, const std::string &dest) {
  bin_dests_.insert(dest.empty() ? "/usr/bin/" + fs::path(src).filename().string() : dest);
  steps_.push_back([src, dest](RootBuilder &b) { b.install_bin(src, dest); });
  return *this;
}
DevicePlan &DevicePlan::file(const std::string &src, const std::string &dest) {
  steps_.push_back([src, dest](RootBuilder &b) {
    if (!fs::exists(src)) die("--file: no such file: " + src);
    b.copy_into(src, dest);
  });
  return *this;
}
DevicePlan &DevicePlan::remove(const std::string &path) {
  steps_.push_back([path](RootBuilder &b) { fs::remove_all(b.at(path)); });
  return *this;
}
DevicePlan &DevicePlan::nv(const std::string &file, const std::string &key, const std::string &value) {
  steps_.push_back([=](RootBuilder &b) { b.seed_nv(file, key, value); });
  return *this;
}
DevicePlan &DevicePlan::mtd(const FlashPartition &p) {
  steps_.push_back([p](RootBuilder &b) {
    if (!p.image.empty() && !fs::is_regular_file(p.image)) die("--mtd " + p.name + ": no such image: " + p.image);
    b.new_partition("--mtd " + p.name, p);
  });
  return *this;
}
DevicePlan &DevicePlan::led(const std::string &name) {
  steps_.push_back([name](RootBuilder &b) { b.led(name); });
  return *this;
}
DevicePlan &DevicePlan::fotaflag() {
  steps_.push_back([](RootBuilder &b) { host::write_file(b.at("/mnt/imagefs/fotaflag"), ""); });
  return *this;
}
DevicePlan &DevicePlan::fs(const std::string &name, const std::string &source) {
  steps_.push_back([=](RootBuilder &b) { b.seed_fs(name, source, "--fs " + name); });
  return *this;
}
DevicePlan &DevicePlan::tool(const std::string &name, const std::string &mode, const std::string &code) {
  steps_.push_back([=](RootBuilder &b) { b.tool(name, mode, code); });
  return *this;
}
DevicePlan &DevicePlan::nvarea() {
  steps_.push_back([](RootBuilder &b) { b.add_nvarea(); });
  return *this;
}
DevicePlan &DevicePlan::corrupt(const std::string &partition, bool always) {
  steps_.push_back([=](RootBuilder &b) { b.corrupt(partition, always); });
  return *this;
}
DevicePlan &DevicePlan::powerloss(const std::string &program) {
  steps_.push_back([program](RootBuilder &b) { b.powerloss(program); });
  return *this;
}
DevicePlan &DevicePlan::cache_size(uint64_t bytes) {
  cache_size_ = checked(bytes, "--cache-size");
  return *this;
}
DevicePlan &DevicePlan::replace() {
  replace_ = true;
  return *this;
}

void create_device(const std::string &dir_in, const DevicePlan &plan) {
  struct stat st {};
  const bool existed = stat(dir_in.c_str(), &st) == 0;
  if (existed && !S_ISDIR(st.st_mode)) die(dir_in + " is not a folder");
  bool was_empty = existed && fs::is_empty(dir_in);
  if (existed && !was_empty) {
    // What a device made before keeps (its package, status, logs) would pass
    // for part of the new one.
    if (!plan.replace_) die(dir_in + " is not empty: give --replace to replace what it holds");
    for (const fs::directory_entry &e : fs::directory_iterator(dir_in)) fs::remove_all(e.path());
    was_empty = true;
  }
  fs::create_directories(dir_in);
  const std::string dir = fs::canonical(dir_in).string();
  try {
    if (const std::string base = base_root(); !base.empty()) {
      for (const fs::directory_entry &e : fs::directory_iterator(base))
        host::copy_tree(e.path().string(), dir + "/" + e.path().filename().string());
    } else {
      build_base(dir, true);
    }
    RootBuilder b(dir, plan.bin_dests_, plan.bin_dir_);
    for (const auto &step : plan.steps_) step(b);
    if (plan.cache_size_ > 0) {
      if (!fs::exists(b.at("/.sim/powerloss"))) die("--cache-size needs --powerloss");
      host::write_file(b.at("/.sim/powerloss"), "--capacity " + std::to_string(plan.cache_size_) + "\n");
    }
  } catch (...) {
    std::error_code ec;
    if (!existed) {
      fs::remove_all(dir, ec);
    } else if (was_empty) {
      for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
    }
    throw;
  }
}

}  // namespace simdevice
