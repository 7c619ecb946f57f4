// fota_pkgbuild: turns two firmware versions, described by a manifest, into a
// delta package.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "hosttools/pkgbuild/manifest.h"

namespace {

int usage(std::FILE *to) {
  std::fprintf(to,
               "usage: fota_pkgbuild MANIFEST.json -o DELTA.package [--quiet]\n"
               "Builds a delta package from the old and new images or file trees a manifest names.\n"
               "The same manifest and images always give the same package bytes.\n");
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string manifest_path, out_path;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage(stdout);
    if (arg == "-o" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (!arg.empty() && arg[0] != '-' && manifest_path.empty()) {
      manifest_path = arg;
    } else {
      std::fprintf(stderr, "fota_pkgbuild: unexpected argument '%s'\n", arg.c_str());
      return usage(stderr);
    }
  }
  if (manifest_path.empty() || out_path.empty()) return usage(stderr);

  try {
    pkgbuild::Manifest manifest = pkgbuild::load_manifest(manifest_path);
    std::vector<pkgbuild::PartitionReport> report;
    // Large images take the builder many seconds each: a person watching is
    // told what it is doing; scripts and logs are not.
    const bool show = !quiet && isatty(STDERR_FILENO);
    size_t done = 0;
    auto progress = [&](const std::string &name, const char *method) {
      if (show)
        std::fprintf(stderr, "fota_pkgbuild: [%zu/%zu] %s: %s...\n", ++done, manifest.partitions.size(),
                     name.c_str(), method);
    };
    pkgwriter::PackageDescription description = pkgbuild::build_description(manifest, &report, progress);
    if (show) std::fprintf(stderr, "fota_pkgbuild: writing %s...\n", out_path.c_str());
    pkgwriter::write_package(description, out_path);
    if (!quiet) {
      std::printf("%-20s %-11s %12s %12s %12s %s\n", "partition", "method", "old bytes", "new bytes", "payload",
                  "zipped");
      for (const auto &r : report) {
        std::printf("%-20s %-11s %12zu %12zu %12zu %s\n", r.name.c_str(), r.method, r.old_size, r.new_size,
                    r.payload_size, r.zipped ? "yes" : "no");
        if (std::strcmp(r.method, "file_list") == 0)
          std::printf("%-20s lines: D %zu, DD %zu, AD %zu, A %zu, AL %zu, M %zu; changed files: %zu whole, "
                      "%zu lzma, %zu bsdiff, %zu in place\n",
                      "", r.lines[0], r.lines[1], r.lines[2], r.lines[3], r.lines[4], r.lines[5], r.ways[0],
                      r.ways[1], r.ways[2], r.ways[3]);
      }
      std::printf("wrote %s (delta version %c, hash type %c)\n", out_path.c_str(), manifest.delta_version,
                  manifest.hash_type);
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fota_pkgbuild: %s\n", e.what());
    return 1;
  }
  return 0;
}
