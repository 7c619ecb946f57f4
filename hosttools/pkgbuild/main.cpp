// fota_pkgbuild: turns two firmware versions, described by a manifest, into a
// delta package; looks into a package and tries it on the host.
//
// The first argument picks a subcommand from kSubcommands; anything else is the
// build form. A new subcommand is one row there.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "hosttools/pkgbuild/dryrun.h"
#include "hosttools/pkgbuild/inspect.h"
#include "hosttools/pkgbuild/manifest.h"
#include "hosttools/pkgbuild/signing.h"
#include "hosttools/toolcli/tool_cli.h"
#include "installer/util/fota_log.h"

namespace {

using Args = std::vector<std::string>;

// Declared ahead of its definition because the table below stores its address in the build form's
// row.
int build_command(const Args &args);

// One row per command form. main() selects a row, and usage() prints the usage and what strings of
// every row, so a new row shows up in the help without further work. run receives the arguments
// without the subcommand word and returns the process exit status.
struct Subcommand {
  const char *name;  // nullptr: the build form, taken when no name matches
  int (*run)(const Args &args);
  const char *usage;
  const char *what;
  bool has_version_option = false;  // its --version V is the device's version, not the tool's
};

// The build form has to stay the first row: main() starts with kSubcommands[0] and replaces it
// only when a named row matches. Named rows can stand in any order, which is also the order of the
// help text.
constexpr Subcommand kSubcommands[] = {
    {nullptr, build_command, "fota_pkgbuild MANIFEST.json -o DELTA.package [--sign KEY]... [--quiet]",
     "Builds a delta package from the old and new images or file trees a manifest names.\n"
     "    The same manifest and images always give the same package bytes.\n"
     "    --sign KEY     signs it with the key file KEY (from keygen); repeat for a key rotation\n"
     "    --quiet        no progress lines, warnings or report"},
    {"inspect", pkgcheck::inspect_command, "fota_pkgbuild inspect PACKAGE [--json]",
     "Shows the header, partition and extra records and the upgrade configuration;\n"
     "    exits 1 when the package is damaged or its digest does not hold."},
    {"dryrun", pkgcheck::dryrun_command,
     "fota_pkgbuild dryrun PACKAGE (--images DIR | --device ROOT) [--layout LAYOUT.json]\n"
     "    [--key PUB]... [--version V]",
     "Makes the device's checks before it writes and applies every payload of both\n"
     "    passes to the old firmware on the host, as the device would: digests, signature,\n"
     "    source version, room in /cache, patches, file lists, images and trees on the flash.\n"
     "    --images DIR   NAME.img per image partition, NAME/ or NAME.tar* per file system\n"
     "    --device ROOT  a simulated device root (simdevice/devroot create): also its keys,\n"
     "                   NV settings and /cache\n"
     "    --layout FILE  the device layout: partition kinds, sizes, spare blocks and file\n"
     "                   systems (with --device the device's own sizes and bad blocks count)\n"
     "    --key PUB      a public key the device holds (repeat for several), instead of the\n"
     "                   device root's\n"
     "    --version V    the version the device runs, instead of the device root's NV setting\n"
     "    Exits 0 only when every partition would install; a check that cannot be made\n"
     "    from what is given is named in a note.",
     true},
    {"keygen", pkgcheck::keygen_command, "fota_pkgbuild keygen NAME",
     "Makes a signing key pair: NAME.key (secret, mode 0600; never into a repository)\n"
     "    and NAME.pub, the public key a device keeps in /etc_ro/fota_keys/."},
    {"verify", pkgcheck::verify_command, "fota_pkgbuild verify PACKAGE --key PUB [--key PUB]...",
     "Checks the package's signatures as a device holding these public keys would;\n"
     "    exits 0 only when one of them holds and the package digest is right."},
};

// The return value is meant to be returned from main() as the exit status: 0 when the text goes to
// stdout, 2 for any other stream.
int usage(std::FILE *to) {
  std::fprintf(to, "usage:\n");
  for (const Subcommand &s : kSubcommands) std::fprintf(to, "  %s\n    %s\n", s.usage, s.what);
  std::fprintf(to, "  fota_pkgbuild --help | --version\n");
  return to == stdout ? 0 : 2;
}

int usage_error(const std::string &why) { return toolcli::usage_error("fota_pkgbuild", why); }

constexpr const char *kWrites =
    "writes delta packages of delta version 2 (MD5 digests) and 3 (MD5, SHA-256 or SHA-512 digests), "
    "signature section KSG2";

// Where the package goes must take it: found out before minutes of diffing.
void check_output(const std::string &out_path) {
  namespace fs = std::filesystem;
  // With an error_code the filesystem queries do not throw. A query that fails counts as false, so
  // a folder that cannot be examined ends in the "does not exist" message.
  std::error_code ec;
  if (fs::is_directory(out_path, ec))
    throw std::runtime_error("-o " + out_path + ": is a folder; name the package file");
  // A bare file name such as "delta.package" has an empty parent path, which stands for the
  // current folder. Without the replacement by "." the folder test below would refuse it.
  fs::path folder = fs::path(out_path).parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec))
    throw std::runtime_error("-o " + out_path + ": the folder '" + folder.string() + "' does not exist");
  // Only the folder is tested, so a package that already exists at this path passes the check.
  if (access(folder.c_str(), W_OK) != 0)
    throw std::runtime_error("-o " + out_path + ": cannot write into '" + folder.string() + "': " +
                             std::strerror(errno));
}

// Runs the build form: parses the options, then checks the output, loads the manifest, reads the
// keys, builds and writes. Wrong arguments return through usage_error() before any file is
// touched; an exception from the later steps gives exit status 1.
int build_command(const Args &args) {
  std::string manifest_path, out_path;
  std::vector<std::string> key_paths;
  bool quiet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // An option that takes a value matches only when another argument follows. A trailing "-o"
    // therefore falls through to the "unexpected argument" branch. When -o is repeated the last
    // one counts, while each --sign adds a key.
    if (arg == "-o" && i + 1 < args.size()) {
      out_path = args[++i];
    } else if (arg == "--sign" && i + 1 < args.size()) {
      key_paths.push_back(args[++i]);
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (!arg.empty() && arg[0] != '-' && manifest_path.empty()) {
      // Only the first bare word becomes the manifest; a second one is refused as unexpected
      // instead of silently replacing it.
      manifest_path = arg;
    } else {
      return usage_error("unexpected argument '" + arg + "'");
    }
  }
  if (manifest_path.empty()) return usage_error("no manifest given");
  if (out_path.empty()) return usage_error("no output package given (-o)");

  try {
    // The cheap checks come first: the output folder, then the manifest with its image paths and
    // layout, then the key files. The long diffing starts only when all of them have passed.
    check_output(out_path);
    pkgbuild::Manifest manifest = pkgbuild::load_manifest(manifest_path);
    if (!quiet && !manifest.layout) std::fprintf(stderr, "fota_pkgbuild: warning: %s\n", pkgbuild::kNoLayoutWarning);
    if (!quiet && manifest.delta_version == kDeltaVersionMd5) std::printf("note: %s\n", pkgbuild::kDeltaVersion2Note);
    std::vector<pkgbuild::PartitionReport> report;
    // Large images take the builder many seconds each: a person watching and
    // a CI log alike see which partition took how long.
    size_t done = 0;
    // Runs once per partition, after its entry is built. The counter is captured by reference so
    // that it carries on from call to call, giving [1/3], [2/3], [3/3] for three partitions. The
    // lines go to stderr and stay apart from the report on stdout.
    auto progress = [&](const pkgbuild::PartitionReport &r, double seconds) {
      if (quiet) return;
      std::fprintf(stderr, "fota_pkgbuild: [%zu/%zu] %s: %s%s, %zu bytes, %.1f s\n", ++done,
                   manifest.partitions.size(), r.name.c_str(), r.automatic ? "auto: " : "", r.method,
                   r.payload_size, seconds);
      if (!r.warning.empty()) std::fprintf(stderr, "fota_pkgbuild: warning: %s\n", r.warning.c_str());
    };
    std::vector<pkgsig::SecretKey> keys;  // read first: a bad key file should not cost a whole build
    for (const std::string &k : key_paths) keys.push_back(pkgcheck::read_secret_key(k));
    pkgwriter::PackageDescription description = pkgbuild::build_description(manifest, &report, progress);
    description.signing_keys = keys;
    // The wipe must follow the assignment above; the other way round the description would be
    // given zeroed keys.
    sodium_memzero(keys.data(), keys.size() * sizeof(pkgsig::SecretKey));
    pkgwriter::write_package(description, out_path);
    if (!quiet) {
      // Printed only after the package was written, so a failed write leaves no report. The column
      // widths here and in the row format below have to change together.
      std::printf("%-20s %-16s %12s %12s %12s %s\n", "partition", "method", "old bytes", "new bytes", "payload",
                  "zipped");
      for (const auto &r : report) {
        const std::string method = (r.automatic ? "auto: " : "") + std::string(r.method);
        std::printf("%-20s %-16s %12zu %12zu %12zu %s\n", r.name.c_str(), method.c_str(), r.old_size, r.new_size,
                    r.payload_size, r.zipped ? "yes" : "no");
        // Only file lists have line and file counts. The indices follow the order of the labels in
        // the format: lines[0] is D and lines[5] is M, ways[0] is whole files and ways[3] is files
        // changed in place.
        if (std::strcmp(r.method, "file_list") == 0)
          std::printf("%-20s lines: D %zu, DD %zu, AD %zu, A %zu, AL %zu, M %zu; changed files: %zu whole, "
                      "%zu lzma, %zu bsdiff, %zu in place\n",
                      "", r.lines[0], r.lines[1], r.lines[2], r.lines[3], r.lines[4], r.lines[5], r.ways[0],
                      r.ways[1], r.ways[2], r.ways[3]);
      }
      // Delta version and hash type are held as characters, hence %c: version 2 is the character
      // '2', not the number.
      std::printf("wrote %s (delta version %c, hash type %c, %zu signature%s)\n", out_path.c_str(),
                  manifest.delta_version, manifest.hash_type, key_paths.size(), key_paths.size() == 1 ? "" : "s");
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fota_pkgbuild: %s\n", e.what());
    return 1;
  }
  return 0;
}

// A bare word that names no file is a mistyped subcommand, not a manifest.
bool looks_like_command(const std::string &arg) {
  // A lookup that fails counts as "does not exist", so the word is then reported as an unknown
  // command.
  std::error_code ec;
  // For example "inspct" is taken for a mistyped command, while "inspct.json" or "./inspct" goes
  // on to the build form and fails there as an unreadable manifest. A manifest without an
  // extension still works as long as the file exists.
  return !arg.empty() && arg[0] != '-' && arg.find_first_of("./") == std::string::npos &&
         !std::filesystem::exists(arg, ec);
}

}  // namespace

// The order of the steps matters: help, choice of the subcommand, version, removal of the
// subcommand word, then the run. The version test needs the chosen row, because "dryrun" has a
// --version option of its own.
int main(int argc, char **argv) {
  // The installer's appliers that prove the patches log; never into the host's /cache.
  fota_log_to_file(nullptr);
  Args args(argv + 1, argv + argc);
  // Help wins wherever it stands, even after a subcommand or in the place of an option's value.
  for (const std::string &a : args)
    if (a == "-h" || a == "--help") return usage(stdout);
  const Subcommand *chosen = &kSubcommands[0];
  if (!args.empty())
    for (const Subcommand &s : kSubcommands)
      if (s.name != nullptr && args[0] == s.name) chosen = &s;
  // For a row with its own --version the argument is left in place for that command to parse.
  if (!chosen->has_version_option)
    for (const std::string &a : args)
      if (a == "--version") return toolcli::print_version("fota_pkgbuild", kWrites);
  if (chosen->name != nullptr) {
    // The command functions parse from index 0, so the word that selected them has to go. The
    // build form has no such word and gets its arguments unchanged.
    args.erase(args.begin());
  } else if (!args.empty() && looks_like_command(args[0])) {
    std::vector<std::string_view> names;
    for (const Subcommand &s : kSubcommands)
      if (s.name != nullptr) names.push_back(s.name);
    return toolcli::unknown_command("fota_pkgbuild", args[0], names);
  }
  // Catches what a subcommand lets escape, so that it ends with a message and status 1 instead of
  // terminating the program. build_command() already handles the exceptions of its own build
  // steps.
  try {
    return chosen->run(args);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fota_pkgbuild: %s\n", e.what());
    return 1;
  }
}
