// fota_treediff: the file list between two trees, as fota_pkgbuild puts it in a
// package's file-system partition.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "hosttools/toolcli/tool_cli.h"
#include "hosttools/treediff/treediff.h"
#include "installer/util/fota_log.h"
#include "installer/util/zip_path.h"

namespace {

// The stream also decides the exit status: help that was asked for goes to standard output and
// gives 0, while another stream gives 2.
int usage(std::FILE *to) {
  std::fprintf(to,
               "usage: fota_treediff OLD NEW --mount-point DIR [--partition NAME]\n"
               "                     [--hash md5|sha256|sha512] [--memory-budget BYTES] [-o PAYLOAD.zip]\n"
               "       fota_treediff --help | --version\n"
               "OLD and NEW are folders or tar or cpio archives. Prints the file list;\n"
               "-o writes the zip payload that carries it. With --partition, paths are\n"
               "checked against where the device unpacks it (/tmp/NAME).\n");
  return to == stdout ? 0 : 2;
}

int usage_error(const std::string &why) { return toolcli::usage_error("fota_treediff", why); }

}  // namespace

// Arguments are taken from left to right and the first mistake ends the run with 2, so a --help
// after it is not reached. No tree is read until the whole line has been accepted.
int main(int argc, char **argv) {
  // The installer's appliers that prove the patches log; never into the host's /cache.
  fota_log_to_file(nullptr);
  std::string old_path, new_path, out_path;
  treediff::DiffOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that needs a value but comes last fails its own test, cannot pass as a path
    // because of the "-", and ends up as an unexpected argument.
    const bool has_value = i + 1 < argc;
    if (arg == "-h" || arg == "--help") return usage(stdout);
    if (arg == "--version")
      return toolcli::print_version("fota_treediff",
                                    "writes file lists (MD5, SHA-256 or SHA-512 digests) and their zip payloads, "
                                    "as fota_pkgbuild puts them in a package of delta version 2 or 3");
    if (arg == "--mount-point" && has_value) {
      options.mount_point = argv[++i];
    } else if (arg == "--partition" && has_value) {
      // Joined without a separator, so the prefix has to end in its own slash.
      options.payload_root = std::string(kZipTmpDir) + argv[++i];
    } else if (arg == "--hash" && has_value) {
      std::string h = argv[++i];
      // '?' marks a name that is none of the three; the check below returns before it can reach
      // diff_trees.
      options.hash_type = h == "md5"      ? kHashTypeMd5
                          : h == "sha256" ? kHashTypeSha256
                          : h == "sha512" ? kHashTypeSha512
                                          : '?';
      if (options.hash_type == '?') return usage_error("--hash takes md5, sha256 or sha512, not '" + h + "'");
    } else if (arg == "--memory-budget" && has_value) {
      // Base 0 lets the prefix choose the notation: 0x100000 is 1048576, and 010 is 8.
      options.ways.memory_budget = std::strtoull(argv[++i], nullptr, 0);
    } else if (arg == "-o" && has_value) {
      out_path = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && old_path.empty()) {
      // The first bare argument is OLD and the second NEW; a third finds both taken and is
      // refused.
      old_path = arg;
    } else if (!arg.empty() && arg[0] != '-' && new_path.empty()) {
      new_path = arg;
    } else {
      return usage_error("unexpected argument '" + arg + "'");
    }
  }
  if (old_path.empty() || new_path.empty()) return usage_error("give the OLD and NEW trees");
  if (options.mount_point.empty()) return usage_error("no mount point given (--mount-point)");
  try {
    treediff::FileList list =
        treediff::diff_trees(treediff::read_tree(old_path), treediff::read_tree(new_path), options);
    // The list is printed before the zip is written, so a failure there still leaves the list on
    // standard output, with exit status 1.
    std::fwrite(list.text.data(), 1, list.text.size(), stdout);
    if (!out_path.empty()) {
      treediff::Bytes zip = treediff::file_list_zip(list);
      std::ofstream out(out_path, std::ios::binary);
      out.write(reinterpret_cast<const char *>(zip.data()), static_cast<std::streamsize>(zip.size()));
      // A failed open or write leaves the stream in a failed state, so this one test after the
      // flush covers opening, writing and flushing.
      if (!out.flush()) throw std::runtime_error("cannot write " + out_path);
    }
  } catch (const std::exception &e) {
    // Failures while reading, comparing or writing give 1, which lets a caller tell them from the
    // 2 of a usage mistake.
    std::fprintf(stderr, "fota_treediff: %s\n", e.what());
    return 1;
  }
  return 0;
}
