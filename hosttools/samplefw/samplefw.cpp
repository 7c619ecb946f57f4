// fota_samplefw: writes a deterministic pair of sample firmware versions, the
// builder manifest that turns them into a delta package, and the flash layout
// of a device that holds the old version.
//
//   fota_samplefw OUTDIR [--one MIB]
//     --one MIB: a single raw NAND partition "system" with an image of MIB MiB
//                (for benchmarks) instead of the usual set
//     OUTDIR/old/<partition>.img, OUTDIR/new/<partition>.img
//     OUTDIR/manifest.json        input of fota_pkgbuild
//     OUTDIR/layout               one "NAME SIZE OPTIONS IMAGE-OR-DASH" line per
//                                 flash partition, in index order
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
};

void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Code-like content: instruction words from a small vocabulary whose immediate
// fields hold addresses, interleaved with string tables.
Bytes make_firmware(size_t size, uint64_t seed, const std::string &version) {
  Rng rng{seed};
  Bytes out;
  out.reserve(size);
  const std::string banner = "SAMPLE-FW " + version + " built for the LTE router\n";
  out.insert(out.end(), banner.begin(), banner.end());
  uint32_t address = 0x40008000;
  while (out.size() < size) {
    if (rng.next() % 16 == 0) {
      for (int i = 0, n = 8 + rng.next() % 24; i < n; ++i) {
        std::string s = "module_" + std::to_string(rng.next() % 500) + "_init: status %d\n";
        out.insert(out.end(), s.begin(), s.end());
      }
    } else {
      for (int i = 0; i < 64; ++i) {
        uint32_t opcode = 0xE0000000u | ((rng.next() % 12) << 20);
        put32(out, (rng.next() % 4 == 0) ? (0xEB000000u | ((address >> 2) & 0xFFFFF)) : opcode | (rng.next() % 256));
        address += 4;
      }
    }
  }
  out.resize(size);
  return out;
}

// A new build of the same firmware: the version changes, a few functions are
// rewritten, code is inserted, and branch targets after the insertion move.
Bytes make_new_version(const Bytes &old_fw, uint64_t seed, const std::string &old_version,
                       const std::string &new_version, size_t grow) {
  Rng rng{seed};
  Bytes fw = old_fw;
  const std::string from = "SAMPLE-FW " + old_version, to = "SAMPLE-FW " + new_version;
  std::copy(to.begin(), to.end(), fw.begin());
  for (int edit = 0; edit < 12; ++edit) {
    size_t at = 4096 + (rng.next() % (fw.size() - 8192)) / 4 * 4;
    for (size_t i = 0; i < 96; ++i) fw[at + i] = static_cast<uint8_t>(rng.next());
  }
  size_t insert_at = fw.size() / 3 / 4 * 4;
  Bytes inserted(grow);
  for (auto &b : inserted) b = static_cast<uint8_t>(rng.next() % 7);
  fw.insert(fw.begin() + static_cast<long>(insert_at), inserted.begin(), inserted.end());
  for (size_t i = insert_at + grow; i + 4 <= fw.size(); i += 4) {
    if (fw[i + 3] == 0xEB) fw[i] = static_cast<uint8_t>(fw[i] + grow / 4);
  }
  return fw;
}

void write(const std::filesystem::path &p, const Bytes &b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void write_text(const std::filesystem::path &p, const std::string &s) { write(p, Bytes(s.begin(), s.end())); }

struct Partition {
  const char *name;
  const char *flash_size;
  const char *flash_options;  // devroot --mtd options
  size_t old_size;
  size_t grow;
  const char *method;   // "" for partitions the package leaves alone
  const char *device;
};

constexpr Partition kPartitions[] = {
    {"updateflag", "512K", "", 0, 0, "", ""},
    {"recovery-kernel", "1M", "", 700 * 1024, 16 * 1024, "image_diff", "mtd"},
    {"cpuap", "2M", "bad=3", 1400 * 1024, 24 * 1024, "image_diff", "mtd"},
    {"cpups", "1M", "", 800 * 1024, 8 * 1024, "image_diff", "mtd"},
    {"mmi", "512K", "", 300 * 1024, 4 * 1024, "overwrite", "kftl"},
};

}  // namespace

int main(int argc, char **argv) {
  size_t one_mib = 0;
  if (argc == 4 && std::string(argv[2]) == "--one") one_mib = std::strtoul(argv[3], nullptr, 10);
  if ((argc != 2 && argc != 4) || (argc == 4 && (one_mib == 0 || one_mib > 1024))) {
    std::fprintf(stderr, "usage: fota_samplefw OUTDIR [--one MIB]\n");
    return 2;
  }
  std::vector<Partition> partitions(std::begin(kPartitions), std::end(kPartitions));
  std::string flash_size, recovery_list = "\"recovery-kernel\"", system_list = "\"cpups\", \"cpuap\", \"mmi\"";
  if (one_mib != 0) {
    // Room for the growth and a few bad blocks.
    flash_size = std::to_string(one_mib + 2) + "M";
    partitions = {kPartitions[0], {"system", flash_size.c_str(), "bad=5", one_mib << 20, 64 * 1024, "image_diff", "mtd"}};
    recovery_list.clear();
    system_list = "\"system\"";
  }
  try {
    std::filesystem::path dir = std::filesystem::absolute(argv[1]);
    std::filesystem::create_directories(dir / "old");
    std::filesystem::create_directories(dir / "new");
    const std::string old_version = "ROUTER_V1.0.0", new_version = "ROUTER_V1.0.1";
    std::string layout, partitions_json;
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (const Partition &p : partitions) {
      std::string image = "-";
      if (p.old_size != 0) {
        Bytes old_fw = make_firmware(p.old_size, seed++, old_version);
        Bytes new_fw = make_new_version(old_fw, seed++, old_version, new_version, p.grow);
        write(dir / "old" / (std::string(p.name) + ".img"), old_fw);
        write(dir / "new" / (std::string(p.name) + ".img"), new_fw);
        image = (dir / "old" / (std::string(p.name) + ".img")).string();
        if (!partitions_json.empty()) partitions_json += ",\n";
        partitions_json += std::string("    {\"name\": \"") + p.name + "\", \"method\": \"" + p.method +
                           "\", \"device\": \"" + p.device + "\", \"old\": \"old/" + p.name +
                           ".img\", \"new\": \"new/" + p.name + ".img\"}";
      }
      layout += std::string(p.name) + " " + p.flash_size + " " + (*p.flash_options ? p.flash_options : "-") + " " +
                image + "\n";
    }
    write_text(dir / "layout", layout);
    write_text(dir / "manifest.json",
               "{\n  \"src_version\": \"" + old_version + "\",\n  \"dst_version\": \"" + new_version +
                   "\",\n  \"delta_version\": 3,\n  \"hash\": \"sha256\",\n"
                   "  \"recovery\": [" + recovery_list + "],\n"
                   "  \"system\": [" + system_list + "],\n"
                   "  \"partitions\": [\n" +
                   partitions_json + "\n  ]\n}\n");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fota_samplefw: %s\n", e.what());
    return 1;
  }
  return 0;
}
