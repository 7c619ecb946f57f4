/*
 * Builds an old and a new file tree in memory from seeded generators, and writes such a tree to
 * disk with exact modes and fixed times. make_sample_trees hands one Trees object through six
 * functions, each filling its own top folders in both trees. Old contents come from the text,
 * program and image generators, seeded by path and salt; changed new contents are mostly derived
 * from the old bytes by rebuilt, edited_text or make_new_version. Nothing touches the disk in that
 * stage except the two temporary files of lzma_alone_file. write_tree then walks the path-sorted
 * map twice: forward to create the entries, backward to set folder modes and all times.
 */
#include "hosttools/samplefw/sample_tree.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "hosttools/patchgen/patchgen.h"

// POSIX leaves this declaration to the program. It must stay outside the namespace, or it would
// name a different variable than the C library's.
extern char **environ;

namespace samplefw {
namespace {

namespace fs = std::filesystem;

// Must equal the number of bytes elf() puts before the body: 16 of identification, two 16-bit and
// five 32-bit fields, then six 16-bit fields, 16 + 4 + 20 + 12 = 52. rebuilt() cuts at this
// offset.
constexpr size_t kElfHeader = 52;

// Each file's content depends on its path only, so adding a file changes no other.
uint64_t seed_of(const std::string &path, uint64_t salt) {
  // The salt separates the uses of one path: 1 seeds a program's first build, 2 its rebuild, 3 a
  // configuration text, 4 the edits to it, and so on up to 12. A new kind of content needs a salt
  // of its own, or it would draw the same random numbers as another kind for the same path.
  uint64_t h = 1469598103934665603ull ^ (salt * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : path) {
    h ^= c;
    // Unsigned arithmetic wraps modulo 2^64 by definition, so the hash is the same on every
    // platform.
    h *= 1099511628211ull;
  }
  return h | 1;  // xorshift never leaves 0
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Low byte first whatever the host's byte order: 40 (0x0028) becomes 28 00.
void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Also low byte first: 0x05000200 becomes 00 02 00 05.
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 32-bit little-endian ARM executable header in front of code-like content.
Bytes elf(const Bytes &body) {
  // After the four magic bytes: 32-bit class, little-endian data, format version 1, then padding
  // up to 16 bytes.
  Bytes out = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put16(out, 2);   // executable
  put16(out, 40);  // ARM
  put32(out, 1);
  // Entry point: the first body byte when the file is loaded at 0x8000, here 0x8034. The two zeros
  // that follow say that there is no program header table and no section header table.
  put32(out, 0x8000 + kElfHeader);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0x05000200);
  put16(out, kElfHeader);
  // Entry sizes and counts of the two absent tables and the section name index, all zero. They
  // complete the 52 bytes.
  for (int i = 0; i < 5; ++i) put16(out, 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// size counts the body without the ELF header. The path goes into the version string, so two
// programs differ in their banner as well as in their seed.
Bytes program(const std::string &path, size_t size) {
  return elf(make_firmware(size, seed_of(path, 1), path + " 1.0.0"));
}

// The next build of a program: a few functions and a little code more.
Bytes rebuilt(const Bytes &old_program, const std::string &path, size_t grow) {
  // Only the body is revised. With the header left on, the banner would no longer be at the start,
  // where make_firmware puts it. The path must be the one program() was given, because the old
  // version string is rebuilt from it, and the body must exceed 8 KiB; the smallest one here is
  // asked for with 12 KiB.
  Bytes body(old_program.begin() + kElfHeader, old_program.end());
  // grow is rounded down to whole 4-byte instruction words: 258 would insert 256 bytes. The 3 is
  // the number of functions rewritten.
  return elf(make_new_version(body, seed_of(path, 2), path + " 1.0.0", path + " 1.0.1", grow / 4 * 4, 3));
}

const char *const kWords[] = {"lte", "wan", "lan", "dhcp", "dns", "apn", "band", "rsrp", "sinr", "mtu",
                              "vpn", "nat", "led", "sms", "pin", "roam", "qos", "ntp", "ipv6", "gw"};

// Takes exactly one draw. Changing the number of words in kWords changes nearly every generated
// text, since the draw is reduced modulo that number.
std::string word(Rng &rng) { return kWords[rng.next() % std::size(kWords)]; }

// Configuration text: "section.key=value" lines.
std::string config_text(const std::string &path, int lines) {
  // The same path and line count give the same text on every call. Callers rely on this when they
  // generate a text a second time to edit it.
  Rng rng{seed_of(path, 3)};
  std::string t = "# " + path + " (router configuration)\n";
  // One draw a statement: the order of a + b's operands is the compiler's, and the
  // bytes must not be. (The order is the one GCC took, which earlier files have.)
  for (int i = 0; i < lines; ++i) {
    const uint32_t value = rng.next() % 100000;
    const std::string key = word(rng);
    const std::string section = word(rng);
    // The line number in the key keeps keys unique within a file even when the same two words are
    // drawn again, as in "lan.dns_4" and "lan.dns_9".
    t += section + "." + key + "_" + std::to_string(i) + "=" + std::to_string(value) + "\n";
  }
  return t;
}

// The same configuration a release later: a few values changed, a line added.
std::string edited_text(const std::string &text, const std::string &path, int changes) {
  // Salt 4 keeps these draws apart from those that made the text. The result is the old text with
  // at most `changes` lines altered, plus one line at the end; the caller's text is untouched.
  Rng rng{seed_of(path, 4)};
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // Each piece keeps its newline, so joining the pieces gives back the text exactly. A last line
    // without a newline runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  // With a heading alone there is nothing to edit, and the modulo below would be by zero.
  for (int i = 0; i < changes && lines.size() > 1; ++i) {
    std::string &line = lines[1 + rng.next() % (lines.size() - 1)];
    size_t eq = line.find('=');
    // The second draw happens only for a line with '='. A line without one is left as it is but
    // still uses up one of the changes.
    if (eq != std::string::npos) line = line.substr(0, eq + 1) + std::to_string(rng.next() % 100000) + "\n";
  }
  std::string out;
  for (const std::string &l : lines) out += l;
  return out + "added.in_1_0_1=" + std::to_string(rng.next() % 100) + "\n";
}

// Uses no random numbers: the text depends on the name and the flag alone. The newer form differs
// only in the log option on the start line.
std::string script_text(const std::string &name, bool newer) {
  return "#!/bin/sh\n# " + name + ": start and stop\n. /etc/rc.common\ncase \"$1\" in\n  start) /bin/" + name +
         (newer ? " -d --log=/var/log/" + name : " -d") +
         " ;;\n  stop) killall " + name + " ;;\n  *) echo \"usage: $0 start|stop\" ;;\nesac\n";
}

// Web content: markup or script text of one page.
std::string web_text(const std::string &path, size_t size) {
  // size is a minimum. The loop stops after the first whole line that reaches it, so the text
  // usually runs a little over.
  Rng rng{seed_of(path, 5)};
  std::string t = "<!-- " + path + " -->\n";
  while (t.size() < size) {  // one draw a statement, as in config_text
    const std::string w4 = word(rng);
    const std::string w3 = word(rng);
    const uint32_t n = rng.next() % 1000;
    const std::string id = word(rng);
    const std::string cls = word(rng);
    t += "<div class=\"" + cls + "\" id=\"" + id + std::to_string(n) + "\">" + w3 + " " + w4 + "</div>\n";
  }
  return t;
}

// An image: a header and bytes that do not compress.
Bytes image_bytes(const std::string &path, size_t size) {
  Rng rng{seed_of(path, 6)};
  // The signature counts towards size, so the result is exactly size bytes long for any size of 8
  // or more. Each further byte is the low byte of one draw.
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  while (b.size() < size) b.push_back(static_cast<uint8_t>(rng.next()));
  return b;
}

void write_file(const fs::path &p, const Bytes &b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

Bytes read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  // Stream buffer iterators take the bytes as they are; formatted input would skip those that look
  // like white space.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turns the coder's empty result into an exception that names the file, so no caller can store a
// missing file as an empty one.
Bytes lzma_file(const Bytes &plain, patchgen::LzmaFileSettings settings, const std::string &what) {
  std::optional<Bytes> file = patchgen::lzma_file_write(plain, settings);
  if (!file) throw std::runtime_error("cannot code " + what);
  return *file;
}

// The .lzma file lzma_alone makes of plain with these switches.
Bytes lzma_alone_file(const std::string &program, const fs::path &work, const Bytes &plain,
                      std::vector<std::string> switches) {
  // Fixed names, so two calls must not run at the same time in one work folder. Both files are
  // removed after a successful run.
  const fs::path in = work / "alone.in", out = work / "alone.lzma";
  write_file(in, plain);
  std::vector<std::string> args = {program, "e", in.string(), out.string()};
  args.insert(args.end(), switches.begin(), switches.end());
  std::vector<char *> argv;
  // argv holds pointers into the strings of args. args must not grow or change from here until the
  // spawn, or the pointers would dangle.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tool's progress and messages go to /dev/null; a failure shows only in its exit status.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawn does not search PATH, so program must be a path to the executable and not a bare
  // name.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order of the tests matters: pid is valid only when rc is 0, and status only when waitpid
  // returned that pid. A death by signal counts as a failure just like a nonzero exit code.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(program + " failed");
  Bytes b = read_file(out);
  fs::remove(in);
  fs::remove(out);
  return b;
}

// Collects entries for both trees and keeps the rule that every folder on a path has an entry of
// its own, which write_tree depends on. Setting a path again replaces its entry, while folders
// that are merely implied never replace one. A folder's special mode can therefore be given before
// or after the files inside it.
class Trees {
 public:
  TreePair pair;

  void folder(Tree &t, const std::string &path, mode_t mode) {
    parents(t, path);
    t[path] = TreeEntry{TreeEntry::kFolder, mode};
  }
  void file(Tree &t, const std::string &path, Bytes data, mode_t mode = 0644) {
    parents(t, path);
    t[path] = TreeEntry{TreeEntry::kFile, mode, std::move(data)};
  }
  void link(Tree &t, const std::string &path, const std::string &target) {
    parents(t, path);
    // The 0777 is only the customary mode of a link; write_tree does not apply it.
    t[path] = TreeEntry{TreeEntry::kLink, 0777, {}, target};
  }
  void both_folder(const std::string &path, mode_t mode) {
    folder(pair.old_tree, path, mode);
    folder(pair.new_tree, path, mode);
  }
  void both_file(const std::string &path, const Bytes &data, mode_t mode = 0644) {
    file(pair.old_tree, path, data, mode);
    file(pair.new_tree, path, data, mode);
  }
  void both_link(const std::string &path, const std::string &target) {
    link(pair.old_tree, path, target);
    link(pair.new_tree, path, target);
  }

 private:
  // Adds the missing folders above path, not path itself: for "www/help/lte/page0.html" these are
  // "www", "www/help" and "www/help/lte". An existing entry keeps its mode, so "etc/ssl/private"
  // stays 0700 when a key is added below it. Paths must be relative; a leading slash would create
  // an entry with an empty name.
  static void parents(Tree &t, const std::string &path) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string dir = path.substr(0, slash);
      if (!t.count(dir)) t[dir] = TreeEntry{TreeEntry::kFolder, 0755};
    }
  }
};

void programs(Trees &t) {
  struct Program {
    const char *name;
    size_t size;
    mode_t old_mode, new_mode;
    // Says what happens to the content; the modes vary independently. ntpclient and at_cmd keep
    // their bytes and change only their mode, diag_logger changes both.
    enum { kSame, kRebuilt, kRemoved } change;
  };
  const Program list[] = {
      {"lte_manager", 96 << 10, 0755, 0755, Program::kRebuilt},
      {"wan_ctrl", 40 << 10, 0755, 0755, Program::kRebuilt},
      {"dhcpd", 32 << 10, 0755, 0755, Program::kSame},
      {"dnsproxy", 24 << 10, 0755, 0755, Program::kRebuilt},
      {"fw_agent", 48 << 10, 0700, 0700, Program::kRebuilt},
      {"sms_daemon", 28 << 10, 0755, 0755, Program::kSame},
      {"led_ctrl", 12 << 10, 0755, 0755, Program::kSame},
      {"nvram_tool", 20 << 10, 0755, 0755, Program::kRebuilt},
      {"cfg_sync", 16 << 10, 0755, 0755, Program::kSame},
      {"ntpclient", 14 << 10, 0755, 0700, Program::kSame},
      {"ipsec_mgr", 64 << 10, 0755, 0755, Program::kRebuilt},
      {"upnpd", 36 << 10, 0755, 0755, Program::kRemoved},
      {"tr069_client", 80 << 10, 0755, 0755, Program::kRemoved},
      {"webserver", 72 << 10, 0755, 0755, Program::kRebuilt},
      {"at_cmd", 18 << 10, 0755, 04755, Program::kSame},
      {"diag_logger", 22 << 10, 0700, 0755, Program::kRebuilt},
      {"usb_modeswitch", 26 << 10, 0755, 0755, Program::kSame},
      {"wifi_mgr", 56 << 10, 0755, 0755, Program::kRebuilt},
      {"qos_shaper", 30 << 10, 0755, 0755, Program::kSame},
      {"ddns_client", 16 << 10, 0755, 0755, Program::kSame},
      {"vpn_client", 44 << 10, 0755, 0755, Program::kRebuilt},
      {"su_helper", 12 << 10, 04755, 04755, Program::kRebuilt},
      {"power_mgr", 20 << 10, 0755, 0755, Program::kSame},
      {"sim_mgr", 34 << 10, 0750, 0750, Program::kRebuilt},
      {"gps_reader", 18 << 10, 0755, 0755, Program::kSame},
      {"voice_mgr", 52 << 10, 0755, 0755, Program::kRebuilt},
      {"log_rotate", 12 << 10, 0755, 0755, Program::kSame},
      {"watchdog", 14 << 10, 0755, 0755, Program::kRebuilt},
      {"modem_reset", 12 << 10, 0750, 0750, Program::kSame},
      {"busybox-extra", 120 << 10, 0755, 0755, Program::kRebuilt},
  };
  for (const Program &p : list) {
    std::string path = std::string("bin/") + p.name;
    Bytes old_program = program(path, p.size);
    t.file(t.pair.old_tree, path, old_program, p.old_mode);
    // A removed program never reaches the new tree, so its new_mode has no effect.
    if (p.change == Program::kRemoved) continue;
    // The growth depends on the path: a remainder of 0 to 64 times 4 gives 0 to 256 bytes, always
    // whole words, so rebuilt() does not round it any further.
    t.file(t.pair.new_tree, path,
           p.change == Program::kRebuilt ? rebuilt(old_program, path, (seed_of(path, 7) % 65) * 4) : old_program,
           p.new_mode);
  }
  // Programs that exist only in the new tree.
  for (const char *name : {"lwm2m_client", "speedtest"}) {
    std::string path = std::string("bin/") + name;
    t.file(t.pair.new_tree, path, program(path, 24 << 10), 0755);
  }
  t.both_file("sbin/init", program("sbin/init", 20 << 10), 0755);
  t.both_file("sbin/hotplug", program("sbin/hotplug", 16 << 10), 0755);
  // Links: absolute and relative targets, kept, retargeted, added, removed.
  t.both_link("bin/sh", "/bin/busybox");
  // Relative targets are resolved from the link's own folder, so this one means bin/busybox-extra.
  // Absolute targets mean paths on the device, not below the folder the tree is written to.
  t.both_link("bin/ip", "busybox-extra");
  t.both_link("bin/route", "./busybox-extra");
  t.both_link("sbin/wan_ctrl", "../bin/wan_ctrl");
  // Disappears together with upnpd, the program it points to.
  t.link(t.pair.old_tree, "bin/upnpc", "upnpd");
  t.link(t.pair.old_tree, "bin/editor", "/bin/vi");
  t.link(t.pair.new_tree, "bin/editor", "/usr/bin/vi");
  t.link(t.pair.old_tree, "bin/webctl", "webserver");
  // In the new tree this becomes a chain: bin/webctl leads to sbin/webctl, and that link leads to
  // /bin/webserver.
  t.link(t.pair.new_tree, "bin/webctl", "../sbin/webctl");
  t.link(t.pair.new_tree, "bin/lte", "lte_manager");
  t.link(t.pair.new_tree, "sbin/webctl", "/bin/webserver");
}

void libraries(Trees &t) {
  const char *const names[] = {"libc_ext", "libnv", "libqmi", "libubox", "libuci", "libjson", "libssl",
                               "libcrypto", "libcurl", "libz", "libmbim", "libsms", "libled", "libipc"};
  // i decides the version digit, the size and the kind of change. A name inserted in the middle
  // shifts all three for the names after it.
  int i = 0;
  for (const char *name : names) {
    std::string base = std::string("lib/") + name + ".so";
    std::string file = base + ".1.0." + std::to_string(i % 3);
    // Five sizes in turn: 16, 28, 40, 52 and 64 KiB.
    Bytes old_lib = program(file, (16 + 12 * static_cast<size_t>(i % 5)) << 10);
    t.file(t.pair.old_tree, file, old_lib, 0755);
    // substr(4) drops "lib/", as the link lies in the same folder. For the first name,
    // libc_ext.so.1 points to libc_ext.so.1.0.0.
    t.link(t.pair.old_tree, base + ".1", file.substr(4));
    // The unversioned link names the ".so.1" link and not the file, so it stays the same in both
    // trees when the version moves on.
    t.both_link(base, std::string(name) + ".so.1");
    switch (i % 4) {
      case 0:  // a new minor version: new name, the link follows, the old file goes
      {
        std::string next = base + ".1.0." + std::to_string(i % 3 + 1);
        // rebuilt() gets the old file name because the old version string contains it. For
        // libc_ext the result is stored as libc_ext.so.1.0.1 while the old tree has only 1.0.0.
        t.file(t.pair.new_tree, next, rebuilt(old_lib, file, 512), 0755);
        t.link(t.pair.new_tree, base + ".1", next.substr(4));
        break;
      }
      case 1:
        // Rebuilt under the same name with no code inserted.
        t.file(t.pair.new_tree, file, rebuilt(old_lib, file, 0), 0755);
        t.link(t.pair.new_tree, base + ".1", file.substr(4));
        break;
      default:
        t.file(t.pair.new_tree, file, old_lib, 0755);
        t.link(t.pair.new_tree, base + ".1", file.substr(4));
    }
    ++i;
  }
  // Kernel modules: the old release's folder goes, the new one's comes.
  const char *const modules[] = {"net/qmi_wwan.ko", "net/cdc_ether.ko", "net/rndis_host.ko", "usb/option.ko",
                                 "usb/usb_wwan.ko", "misc/led_gpio.ko", "misc/watchdog.ko", "fs/jffs2.ko"};
  for (const char *m : modules) {
    std::string old_path = std::string("lib/modules/4.14.98/kernel/drivers/") + m;
    Bytes old_module = program(old_path, 20 << 10);
    t.file(t.pair.old_tree, old_path, old_module, 0644);
    // The new module is derived from the old one although it lies in another folder, so similar
    // content has to be looked for under a different path.
    t.file(t.pair.new_tree, std::string("lib/modules/4.14.180/kernel/drivers/") + m,
           rebuilt(old_module, old_path, 256), 0644);
  }
  // The seed is the bare file name, not the full path, so both trees start from the same eight
  // lines in spite of their different folders.
  t.file(t.pair.old_tree, "lib/modules/4.14.98/modules.dep", bytes_of(config_text("modules.dep", 8)));
  t.file(t.pair.new_tree, "lib/modules/4.14.180/modules.dep",
         bytes_of(edited_text(config_text("modules.dep", 8), "modules.dep", 2)));
}

void configuration(Trees &t) {
  const char *const configs[] = {"network", "wireless", "firewall", "dhcp", "system", "lte", "apn", "sms", "qos",
                                 "ddns", "upnp", "ntp", "led", "vpn", "ipsec", "dns", "routes", "portfwd",
                                 "parental", "usb", "gps", "voice", "power", "diag", "tr069", "lwm2m", "mesh"};
  // i sets the line count, the mode and the edits, so a name inserted in the middle changes these
  // for every name after it.
  int i = 0;
  for (const char *name : configs) {
    std::string path = std::string("etc/config/") + name;
    std::string text = config_text(path, 10 + i % 30);
    // True for i = 3, 10, 17 and 24: dhcp, upnp, portfwd and tr069.
    mode_t mode = i % 7 == 3 ? 0600 : 0644;
    if (std::strcmp(name, "lwm2m") == 0) {  // new in this release
      t.file(t.pair.new_tree, path, bytes_of(text));
    } else if (std::strcmp(name, "tr069") == 0 || std::strcmp(name, "mesh") == 0) {  // dropped
      t.file(t.pair.old_tree, path, bytes_of(text), mode);
    } else {
      t.file(t.pair.old_tree, path, bytes_of(text), mode);
      // The firewall rules become private; every third file is edited.
      mode_t new_mode = std::strcmp(name, "firewall") == 0 ? 0600 : mode;
      // firewall has i = 2, so its bytes stay the same and only its mode changes. dhcp has i = 3
      // and gets up to 1 + 3 = 4 changed values and the added line.
      t.file(t.pair.new_tree, path, bytes_of(i % 3 == 0 ? edited_text(text, path, 1 + i % 4) : text), new_mode);
    }
    ++i;
  }
  const char *const services[] = {"network", "firewall", "dnsmasq", "lte", "sms", "led", "ntp", "webserver",
                                  "ipsec", "qos", "usb", "tr069", "watchdog", "lwm2m"};
  int order = 10;
  for (const char *name : services) {
    std::string script = std::string("etc/init.d/") + name;
    std::string rc = "etc/rc.d/S" + std::to_string(order) + name;
    // Advances for every service, including one that a tree lacks, so a service has the same start
    // number in both trees. The test for the newer script below sees the value after this step.
    order += 5;
    if (std::strcmp(name, "lwm2m") != 0) {
      t.file(t.pair.old_tree, script, bytes_of(script_text(name, false)), 0755);
      t.link(t.pair.old_tree, rc, std::string("../init.d/") + name);
    }
    if (std::strcmp(name, "tr069") != 0) {
      // Every third script is the newer one: network is linked as S10 and order is then 15, lte as
      // S25 with order 30. lwm2m, linked as S75 with order 80, would miss the rule and is named
      // explicitly.
      t.file(t.pair.new_tree, script, bytes_of(script_text(name, order % 15 == 0 || !std::strcmp(name, "lwm2m"))),
             0755);
      t.link(t.pair.new_tree, rc, std::string("../init.d/") + name);
    }
  }
  t.file(t.pair.old_tree, "etc/passwd", bytes_of("root:x:0:0:root:/root:/bin/sh\nadmin:x:1000:1000::/home:/bin/sh\n"));
  t.file(t.pair.new_tree, "etc/passwd",
         bytes_of("root:x:0:0:root:/root:/bin/sh\nadmin:x:1000:1000::/home:/bin/sh\nlwm2m:x:200:200::/var:/bin/false\n"));
  t.file(t.pair.old_tree, "etc/shadow", bytes_of("root:$1$abc$0123456789:19000:0:99999:7:::\n"), 0600);
  t.file(t.pair.new_tree, "etc/shadow", bytes_of("root:$1$abc$0123456789:19000:0:99999:7:::\nlwm2m:!:19500::::::\n"),
         0600);
  // Given an explicit entry for its mode; as a folder merely implied by the key below, it would be
  // 0755.
  t.both_folder("etc/ssl/private", 0700);
  t.both_file("etc/ssl/private/device.key", bytes_of(config_text("etc/ssl/private/device.key", 20)), 0600);
  t.file(t.pair.old_tree, "etc/ssl/certs/ca.pem", bytes_of(config_text("etc/ssl/certs/ca.pem", 40)));
  t.file(t.pair.new_tree, "etc/ssl/certs/ca.pem",
         bytes_of(edited_text(config_text("etc/ssl/certs/ca.pem", 40), "etc/ssl/certs/ca.pem", 12)));
  t.both_file("etc/ppp/chap-secrets", bytes_of("# client server secret\n"), 0600);
  t.file(t.pair.old_tree, "etc/motd", bytes_of("Welcome to the LTE router\n"));
  t.file(t.pair.new_tree, "etc/motd", {});  // emptied
  // The opposite of etc/motd: empty in the old tree, filled in the new one.
  t.file(t.pair.old_tree, "etc/issue.net", {});
  t.file(t.pair.new_tree, "etc/issue.net", bytes_of("ROUTER_V1.0.1\n"));
  t.both_file("etc/config/empty", {});
  t.file(t.pair.old_tree, "etc/version", bytes_of("ROUTER_V1.0.0\n"));
  t.file(t.pair.new_tree, "etc/version", bytes_of("ROUTER_V1.0.1\n"));
  t.both_link("etc/localtime", "/usr/share/zoneinfo/UTC");
  t.both_link("etc/resolv.conf", "/tmp/resolv.conf");
  t.link(t.pair.old_tree, "etc/mtab", "/proc/mounts");
  t.link(t.pair.new_tree, "etc/mtab", "/proc/self/mounts");
  t.link(t.pair.old_tree, "etc/TZ", "/tmp/TZ");
  // Folders without files exist in a tree only through such a call, since nothing below them would
  // imply them.
  t.both_folder("tmp", 01777);
  t.both_folder("var/log", 0755);
  t.both_folder("var/lib/empty", 0700);
  // var/spool and var/spool/cron are implied in the old tree alone, so they go too; var stays
  // because of var/log.
  t.folder(t.pair.old_tree, "var/spool/cron/old", 0755);  // an empty nested folder that goes
}

void web(Trees &t) {
  for (int i = 0; i < 40; ++i) {
    std::string path = "www/js/module" + std::to_string(i) + ".js";
    std::string text = web_text(path, 1024 + static_cast<size_t>(i) * 300);
    t.file(t.pair.old_tree, path, bytes_of(text));
    if (i == 7 || i == 21) continue;  // removed
    t.file(t.pair.new_tree, path, bytes_of(i % 4 == 0 ? edited_text(text, path, 2) : text));
  }
  for (int i = 0; i < 10; ++i) {
    std::string path = "www/css/theme" + std::to_string(i) + ".css";
    t.both_file(path, bytes_of(web_text(path, 2000)));
  }
  for (int i = 0; i < 30; ++i) {
    std::string path = "www/img/icon" + std::to_string(i) + ".png";
    Bytes img = image_bytes(path, 512 + static_cast<size_t>(i) * 97);
    t.file(t.pair.old_tree, path, img);
    // The altered seed path changes everything after the signature, and the size grows by 40:
    // icon5 goes from 997 to 1037 bytes. The old tree already has its own copy by now, so the
    // order of these lines matters.
    if (i % 10 == 5) img = image_bytes(path + "new", img.size() + 40);  // redrawn
    t.file(t.pair.new_tree, path, img);
  }
  // The only path in the trees with a space in it.
  t.both_file("www/img/logo small.png", image_bytes("www/img/logo small.png", 3000));
  for (int i = 0; i < 20; ++i) {
    std::string path = "www/i18n/lang" + std::to_string(i) + ".json";
    std::string text = config_text(path, 40);
    t.file(t.pair.old_tree, path, bytes_of(text));
    t.file(t.pair.new_tree, path, bytes_of(i % 2 ? edited_text(text, path, 3) : text));
  }
  for (int i = 0; i < 10; ++i) {
    std::string path = "www/cgi-bin/handler" + std::to_string(i) + ".cgi";
    t.both_file(path, bytes_of(script_text("handler" + std::to_string(i), false)), 0755);
  }
  // The CGI folder is closed to others.
  t.folder(t.pair.old_tree, "www/cgi-bin", 0755);
  // Replaces the 0755 entry implied by the handlers. Nothing inside the folder changes, so its
  // mode is the whole difference.
  t.folder(t.pair.new_tree, "www/cgi-bin", 0750);
  // Some topics are folders inside others, so network, network/advanced and lte hold both pages
  // and subfolders.
  const char *const topics[] = {"network", "network/advanced", "network/advanced/ipv6", "wireless", "lte",
                                "lte/bands", "security", "system"};
  for (const char *topic : topics) {
    for (int i = 0; i < 5; ++i) {
      std::string path = std::string("www/help/") + topic + "/page" + std::to_string(i) + ".html";
      std::string text = web_text(path, 3000);
      t.file(t.pair.old_tree, path, bytes_of(text));
      t.file(t.pair.new_tree, path, bytes_of(i == 2 ? edited_text(text, path, 1) : text));
    }
  }
  // The old interface goes with its nested folders; the translations come.
  for (const char *dir : {"www/legacy/v1/js", "www/legacy/v1/css", "www/legacy/v2/js/lib"}) {
    for (int i = 0; i < 4; ++i) {
      std::string path = std::string(dir) + "/file" + std::to_string(i) + ".txt";
      t.file(t.pair.old_tree, path, bytes_of(web_text(path, 800)));
    }
  }
  for (const char *dir : {"www/lang/en", "www/lang/de", "www/lang/fr/regional/ca"}) {
    for (int i = 0; i < 4; ++i) {
      std::string path = std::string(dir) + "/strings" + std::to_string(i) + ".txt";
      t.file(t.pair.new_tree, path, bytes_of(config_text(path, 30)));
    }
  }
  t.both_file("www/index.html", bytes_of(web_text("www/index.html", 5000)));
}

void compressed(Trees &t, const std::string &lzma_alone, const fs::path &work) {
  struct Coded {
    const char *path;
    size_t size;
    bool text;
    patchgen::LzmaFileSettings settings;
    enum { kSame, kChanged, kRemoved, kAdded } change;
  };
  // One numeric setting, (1 << 18) + 1 = 262145, is deliberately kept off a power of two, unlike
  // that field in the other rows.
  const Coded list[] = {
      {"share/modem/firmware.bin.lzma", 256 << 10, false, {3, 0, 2, 1u << 20}, Coded::kChanged},
      {"share/modem/dsp.bin.lzma", 96 << 10, false, {3, 0, 2, 1u << 22}, Coded::kChanged},
      {"share/modem/nvdefault.bin.lzma", 64 << 10, false, {0, 2, 2, 1u << 16}, Coded::kChanged},
      {"share/db/apn.db.lzma", 128 << 10, true, {3, 0, 2, 1u << 22}, Coded::kChanged},
      {"share/db/operators.db.lzma", 48 << 10, true, {3, 0, 2, 1u << 20}, Coded::kSame},
      {"share/db/bands.db.lzma", 32 << 10, true, {1, 1, 1, (1u << 18) + 1}, Coded::kRemoved},
      {"share/db/lwm2m.db.lzma", 40 << 10, true, {3, 0, 2, 1u << 20}, Coded::kAdded},
  };
  for (const Coded &c : list) {
    // For text, size only sets the number of lines: 128 KiB / 32 = 4096 lines. The length in bytes
    // follows from the words drawn.
    Bytes plain = c.text ? bytes_of(config_text(c.path, static_cast<int>(c.size / 32)))
                         : make_firmware(c.size, seed_of(c.path, 8), "coded 1.0.0");
    Bytes next = c.text ? bytes_of(edited_text(std::string(plain.begin(), plain.end()), c.path, 6))
                        : make_new_version(plain, seed_of(c.path, 9), "coded 1.0.0", "coded 1.0.1", 1024, 6);
    // An added file goes into the new tree in its edited form `next`; its `plain` is only the
    // basis for that.
    if (c.change != Coded::kAdded) t.file(t.pair.old_tree, c.path, lzma_file(plain, c.settings, c.path));
    // Coded a second time from the same plain bytes and settings. For changed files too, old and
    // new share their settings, so only the content differs.
    if (c.change == Coded::kSame) t.file(t.pair.new_tree, c.path, lzma_file(plain, c.settings, c.path));
    if (c.change == Coded::kChanged || c.change == Coded::kAdded)
      t.file(t.pair.new_tree, c.path, lzma_file(next, c.settings, c.path));
  }
  // The share/alone folder is then missing as well, since only the files below would imply it.
  if (lzma_alone.empty()) return;
  // Files as lzma_alone makes them: with the switches that give the installer's
  // own coding, and with its defaults, which the installer cannot reproduce.
  struct Alone {
    const char *path;
    std::vector<std::string> switches;
  };
  const Alone alone[] = {
      {"share/alone/carrier.cfg.lzma", {"-a1", "-fb273", "-mfbt4", "-lc3", "-lp0", "-pb2", "-d20"}},
      {"share/alone/modem.cfg.lzma", {"-d22"}},
  };
  for (const Alone &a : alone) {
    std::string text = config_text(a.path, 3000);
    t.file(t.pair.old_tree, a.path, lzma_alone_file(lzma_alone, work, bytes_of(text), a.switches));
    t.file(t.pair.new_tree, a.path,
           lzma_alone_file(lzma_alone, work, bytes_of(edited_text(text, a.path, 5)), a.switches));
  }
}

void large_files(Trees &t) {
  // Several of the builder's segments each: one grows, one shrinks.
  // Sized so that neither fits the default memory budget whole (old + new) but
  // both fit it segment by segment.
  Bytes big = make_firmware(4 << 20, seed_of("data/big.bin", 10), "big 1.0.0");
  // 4 MiB plus 64 KiB inserted here; the tail of 448 KiB brings the new file to 4.5 MiB.
  Bytes bigger = make_new_version(big, seed_of("data/big.bin", 11), "big 1.0.0", "big 1.0.1", 64 << 10, 24);
  // Has a seed of its own, so this part is not derived from the old file.
  Bytes tail = make_firmware((512 << 10) - (64 << 10), seed_of("data/big.bin", 12), "big tail");
  bigger.insert(bigger.end(), tail.begin(), tail.end());
  t.file(t.pair.old_tree, "data/big.bin", big);
  t.file(t.pair.new_tree, "data/big.bin", bigger);
  Bytes shrink = make_firmware(5 << 20, seed_of("data/shrink.bin", 10), "shrink 1.0.0");
  Bytes smaller = shrink;
  // Cuts out the bytes from 1.5 MiB to 3.5 MiB, leaving 3 of the 5 MiB. The start stays, and with
  // it the banner whose version the next step changes; both offsets are multiples of 4, so
  // instruction words stay whole.
  smaller.erase(smaller.begin() + (3 << 19), smaller.begin() + (7 << 19));
  smaller = make_new_version(smaller, seed_of("data/shrink.bin", 11), "shrink 1.0.0", "shrink 1.0.1", 0, 12);
  t.file(t.pair.old_tree, "data/shrink.bin", shrink, 0640);
  t.file(t.pair.new_tree, "data/shrink.bin", smaller, 0640);
}

// For calls that return nonzero and set errno. Nothing that could change errno may run between the
// call and this check.
void check(int rc, const fs::path &p, const char *what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + " " + p.string() + ": " + std::strerror(errno));
}

}  // namespace

// The six functions use separate top folders and seed by path, so their order does not affect the
// result.
TreePair make_sample_trees(const std::string &lzma_alone, const fs::path &work) {
  Trees t;
  programs(t);
  libraries(t);
  configuration(t);
  web(t);
  compressed(t, lzma_alone, work);
  large_files(t);
  // A member of a local object is not moved implicitly; without std::move both trees would be
  // copied.
  return std::move(t.pair);
}

void write_tree(const Tree &tree, const fs::path &dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Parents come before their entries in path order.
  for (const auto &[rel, e] : tree) {
    fs::path p = dir / rel;
    switch (e.kind) {
      case TreeEntry::kFolder:
        // Owner-only and writable for now, so the entries below can be created; the real mode
        // follows in the second pass. mkdir needs the parent to exist, which holds because each
        // folder on a path is an entry and "a" sorts before "a/b".
        check(::mkdir(p.c_str(), 0700), p, "mkdir");
        break;
      case TreeEntry::kFile:
        write_file(p, e.data);
        // After the write, since writing to a file can clear a set-user-id bit such as that of
        // 04755, and because chmod ignores the umask.
        check(::chmod(p.c_str(), e.mode), p, "chmod");
        break;
      case TreeEntry::kLink:
        check(::symlink(e.target.c_str(), p.c_str()), p, "symlink");
        break;
    }
  }
  // Folders last and deepest first: a closed folder must not stop the writes.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    fs::path p = dir / it->first;
    // Links are left out here, as chmod would follow them to their target.
    if (it->second.kind == TreeEntry::kFolder) check(::chmod(p.c_str(), it->second.mode), p, "chmod");
    // Without the flag, a link such as etc/resolv.conf would have the time set on the host's
    // /tmp/resolv.conf, or fail if there is none.
    check(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), p, "utimensat");
  }
  // The top folder has no entry in the tree, so it gets its mode and times here, after everything
  // inside it is done.
  check(::chmod(dir.c_str(), 0755), dir, "chmod");
  check(::utimensat(AT_FDCWD, dir.c_str(), times, 0), dir, "utimensat");
}

}  // namespace samplefw
