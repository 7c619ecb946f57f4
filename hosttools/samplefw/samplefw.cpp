// fota_samplefw: writes a deterministic pair of sample firmware versions, the
// builder manifest that turns them into a delta package, and the layout of a
// device that holds the old version.
//
//   fota_samplefw OUTDIR [--one MIB] [--no-fs]
//     --one MIB: a single raw NAND partition "system" with an image of MIB MiB
//                (for benchmarks) instead of the usual set, no file system
//     --no-fs:   leave out the file-system partition
//     OUTDIR/old/<partition>.img, OUTDIR/new/<partition>.img
//     OUTDIR/old/userfs/, OUTDIR/new/userfs/
//                                 the file-system partition's trees, upgraded by
//                                 file list in the system pass
//     OUTDIR/manifest.json        input of fota_pkgbuild
//     OUTDIR/layout.json          the device (devroot create --layout): flash
//                                 partitions in index order with the old
//                                 images and tree, and its NV settings
// The few .lzma files of the trees that lzma_alone makes are left out when no
// lzma_alone is found on PATH.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hosttools/samplefw/content.h"
#include "hosttools/samplefw/sample_tree.h"
#include "hosttools/toolcli/tool_cli.h"

namespace {

using samplefw::Bytes;
using samplefw::make_firmware;
using samplefw::make_new_version;

void write(const std::filesystem::path &p, const Bytes &b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void write_text(const std::filesystem::path &p, const std::string &s) { write(p, Bytes(s.begin(), s.end())); }

struct Partition {
  const char *name;
  const char *flash_size;
  int bad_block;  // physical bad block of the simulated device, -1 for none
  size_t old_size;
  size_t grow;
  const char *method;   // "" for partitions the package leaves alone
  const char *device;
};

constexpr Partition kPartitions[] = {
    {"updateflag", "512K", -1, 0, 0, "", ""},
    {"recovery-kernel", "1M", -1, 700 * 1024, 16 * 1024, "image_diff", "mtd"},
    {"cpuap", "2M", 3, 1400 * 1024, 24 * 1024, "image_diff", "mtd"},
    {"cpups", "1M", -1, 800 * 1024, 8 * 1024, "image_diff", "mtd"},
    {"mmi", "512K", -1, 300 * 1024, 4 * 1024, "overwrite", "kftl"},
};

// The file-system partition: its flash holds no image, the simulated device
// keeps its tree apart.
struct FsPartition {
  const char *name, *flash_size, *mount_point, *mount_type;
};
constexpr FsPartition kFs = {"userfs", "12M", "/mnt/userfs", "jffs2"};

// The device holding the old version, as devroot create --layout builds it:
// the partitions in flash index order, and the NV settings the old firmware
// runs with (its version, the free space the installer wants in KiB). Paths
// are relative to OUTDIR.
std::string layout_json(const std::vector<Partition> &partitions, bool with_fs, const std::string &old_version) {
  std::string json = "{\n  \"partitions\": [";
  const char *sep = "\n";
  for (const Partition &p : partitions) {
    json += std::string(sep) + "    {\"name\": \"" + p.name + "\", \"kind\": \"" +
            (std::string(p.device) == "kftl" ? "kftl" : "mtd") + "\", \"size\": \"" + p.flash_size + "\"";
    if (p.bad_block >= 0) json += ", \"bad\": [" + std::to_string(p.bad_block) + "]";
    if (p.old_size != 0) json += std::string(", \"image\": \"old/") + p.name + ".img\"";
    json += "}";
    sep = ",\n";
  }
  if (with_fs)
    json += std::string(sep) + "    {\"name\": \"" + kFs.name + "\", \"kind\": \"fs\", \"size\": \"" + kFs.flash_size +
            "\", \"tree\": \"old/" + kFs.name + "\", \"mount_point\": \"" + kFs.mount_point +
            "\", \"mount_type\": \"" + kFs.mount_type + "\"}";
  return json + "\n  ],\n  \"nv\": {\"cfg\": {\"cr_inner_version\": \"" + old_version +
         "\", \"fota_update_space_threshold\": \"1024\"}}\n}\n";
}

std::string find_on_path(const char *program) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

constexpr const char *kUsage =
    "usage: fota_samplefw OUTDIR [--one MIB] [--no-fs]\n"
    "       fota_samplefw --help | --version\n"
    "Writes two sample firmware versions (old/, new/), their device layout and a\n"
    "manifest for fota_pkgbuild into OUTDIR; the same bytes on every run.\n"
    "  --one MIB   one raw NAND partition of MIB MiB (1 to 1024) instead of the set\n"
    "  --no-fs     leave the file-system partition out\n";

int usage_error(const std::string &why) { return toolcli::usage_error("fota_samplefw", why); }

}  // namespace

int main(int argc, char **argv) {
  size_t one_mib = 0;
  bool with_fs = true;
  const char *out_dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version")
      return toolcli::print_version("fota_samplefw",
                                    "writes sample firmware pairs with a fota_pkgbuild manifest (delta version 3, "
                                    "SHA-256) and the layout of a device holding the old one");
    if (a == "--one") {
      if (i + 1 >= argc) return usage_error("--one needs a size in MiB");
      char *end = nullptr;
      one_mib = std::strtoul(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || one_mib == 0 || one_mib > 1024)
        return usage_error(std::string("--one wants a whole number of MiB from 1 to 1024, not '") + argv[i] + "'");
      with_fs = false;
    } else if (a == "--no-fs") {
      with_fs = false;
    } else if (!a.empty() && a[0] == '-') {
      // Never taken for the output folder: a mistyped option must not become one.
      return usage_error("unknown option '" + a + "'");
    } else if (out_dir == nullptr) {
      out_dir = argv[i];
    } else {
      return usage_error("more than one output folder: '" + a + "'");
    }
  }
  if (out_dir == nullptr) return usage_error("no output folder given");
  std::vector<Partition> partitions(std::begin(kPartitions), std::end(kPartitions));
  std::string flash_size, recovery_list = "\"recovery-kernel\"", system_list = "\"cpups\", \"cpuap\", \"mmi\"";
  if (one_mib != 0) {
    // Room for the growth and a few bad blocks.
    flash_size = std::to_string(one_mib + 2) + "M";
    partitions = {kPartitions[0], {"system", flash_size.c_str(), 5, one_mib << 20, 64 * 1024, "image_diff", "mtd"}};
    recovery_list.clear();
    system_list = "\"system\"";
  }
  try {
    std::filesystem::path dir = std::filesystem::absolute(out_dir);
    std::filesystem::create_directories(dir / "old");
    std::filesystem::create_directories(dir / "new");
    const std::string old_version = "ROUTER_V1.0.0", new_version = "ROUTER_V1.0.1";
    std::string partitions_json, mounts_json;
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (const Partition &p : partitions) {
      if (p.old_size != 0) {
        Bytes old_fw = make_firmware(p.old_size, seed++, old_version);
        Bytes new_fw = make_new_version(old_fw, seed++, old_version, new_version, p.grow);
        write(dir / "old" / (std::string(p.name) + ".img"), old_fw);
        write(dir / "new" / (std::string(p.name) + ".img"), new_fw);
        if (!partitions_json.empty()) partitions_json += ",\n";
        partitions_json += std::string("    {\"name\": \"") + p.name + "\", \"method\": \"" + p.method +
                           "\", \"device\": \"" + p.device + "\", \"old\": \"old/" + p.name +
                           ".img\", \"new\": \"new/" + p.name + ".img\"}";
      }
    }
    if (with_fs) {
      const std::string name = kFs.name;
      samplefw::TreePair trees = samplefw::make_sample_trees(find_on_path("lzma_alone"), dir);
      samplefw::write_tree(trees.old_tree, dir / "old" / name);
      samplefw::write_tree(trees.new_tree, dir / "new" / name);
      system_list += ", {\"name\": \"" + name + "\", \"type\": \"fs\"}";
      mounts_json = "  \"mounts\": [{\"name\": \"" + name + "\", \"mount_point\": \"" + kFs.mount_point +
                    "\", \"mount_type\": \"" + kFs.mount_type + "\"}],\n";
      partitions_json += ",\n    {\"name\": \"" + name + "\", \"method\": \"file_list\", \"old\": \"old/" + name +
                         "\", \"new\": \"new/" + name + "\"}";
    }
    write_text(dir / "layout.json", layout_json(partitions, with_fs, old_version));
    write_text(dir / "manifest.json",
               "{\n  \"src_version\": \"" + old_version + "\",\n  \"dst_version\": \"" + new_version +
                   "\",\n  \"delta_version\": 3,\n  \"hash\": \"sha256\",\n  \"layout\": \"layout.json\",\n"
                   "  \"recovery\": [" + recovery_list + "],\n"
                   "  \"system\": [" + system_list + "],\n" + mounts_json +
                   "  \"partitions\": [\n" + partitions_json + "\n  ]\n}\n");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fota_samplefw: %s\n", e.what());
    return 1;
  }
  return 0;
}
