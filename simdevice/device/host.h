// Host-side helpers of the device library: processes, file copies, the cache
// of base roots and library lists.
#pragma once

#include <string>
#include <vector>

namespace simdevice::host {

// Runs argv (searched in PATH), waits; exit status or 128 + signal, -1 when it
// cannot start. Output, when asked for, is its standard output (its errors
// then go nowhere).
int run(const std::vector<std::string> &argv, std::string *out = nullptr, int stdin_fd = -1);

std::string env_or(const char *name, const std::string &fallback);
std::string read_file(const std::string &path);
std::vector<std::string> lines_of(const std::string &text);
void write_file(const std::string &path, const std::string &text, bool append = false);
// Copies a file's bytes (links followed) over dest, which is replaced, not
// written through when it is a link.
void copy_file(const std::string &src, const std::string &dest);
// Copies a tree with modes, owners, times, links, device nodes, hard links
// and the files' user attributes.
void copy_tree(const std::string &src, const std::string &dest);
bool is_symlink(const std::string &path);
// busybox's shell runs its own applets before searching PATH, so a plain
// "reboot" would reach the real reboot applet (signalling process 1) instead
// of the device's stand-in: renames that applet in a busybox's bytes; false
// when it has none.
bool rename_reboot_applet(std::string &busybox);

// The folder of cached base roots; empty when caching is off.
std::string cache_dir();
// The running program's folder (the build's bin).
std::string self_dir();
// What the command prints for program, kept in the cache until the program
// changes. A command that fails is an error unless failing is an answer (ldd
// of a script).
std::string cached_output(const std::string &kind, const std::string &program,
                          const std::vector<std::string> &argv, bool may_fail = false);

// The per-process /proc entries of a device root: links into the kernel's
// procfs, mounted at /proc/.kernel during a run.
int pid_link_count();
void make_pid_links(const std::string &dir);
// The shared folder of such links in the cache, made on first use; empty without a cache.
std::string pid_links_dir();

}  // namespace simdevice::host
