/*
 * Compares two file trees entry by entry, and unpacks archives so that they can be compared as
 * trees. compare_trees walks both trees at once from "." and collects one line per difference; a
 * failed lstat, open or file read ends the walk and leaves its reason in why. Where an operand may
 * be an archive, TreeSource comes first: open yields a folder, either the caller's own or a
 * temporary one, and the destructor removes only the latter. tree_state does not use that walk: it
 * turns each entry into a string and compares the strings across three trees.
 */
#include "simdevice/treecompare/tree_compare.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace simdevice {
namespace {

std::string failure(const std::string &path, int error) { return path + ": " + std::strerror(error); }

const char *kind_of(mode_t mode) {
  return S_ISREG(mode)    ? "file"
         : S_ISDIR(mode)  ? "folder"
         : S_ISLNK(mode)  ? "link"
         : S_ISCHR(mode)  ? "character device"
         : S_ISBLK(mode)  ? "block device"
         : S_ISFIFO(mode) ? "fifo"
         : S_ISSOCK(mode) ? "socket"
                          : "unknown";
}

// dev_t taken apart as the checks always did: past major 4095 the minor
// differs from the C library's minor(), and reports keep their old numbers.
std::string device_numbers(uint64_t rdev) {
  // Each number is stored in two pieces, joined here. For 300:70000 rdev is 0x11112c70: the major
  // is 0x11112c & 0xfff = 0x12c = 300, the minor 0x70 | (0x11112 & ~0xff) = 0x11170 = 70000.
  const uint64_t major = ((rdev >> 8) & 0xfff) | ((rdev >> 32) & ~uint64_t{0xfff});
  const uint64_t minor = (rdev & 0xff) | ((rdev >> 12) & ~uint64_t{0xff});
  return std::to_string(major) + ":" + std::to_string(minor);
}

// Up to size bytes, fewer only at the end; -1 on an error.
ssize_t read_full(int fd, char *buf, size_t size) {
  size_t got = 0;
  // One read may return less than asked for. Going on until the buffer is full lets same_bytes
  // compare counts from two files: a short count then means the end, not a short read.
  while (got < size) {
    const ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool read_link(const std::string &path, std::string *target, std::string *why) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      *why = failure(path, errno);
      return false;
    }
    // readlink neither ends the text with a null nor reports that it cut it. Only a result shorter
    // than the buffer is known to be whole: a target of 256 bytes fills the first buffer and is
    // read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *target = std::move(buf);
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

bool entries_of(const std::string &dir, std::vector<std::string> *names, std::string *why) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    *why = failure(dir, errno);
    return false;
  }
  while (const dirent *e = readdir(d)) {
    // Keeping "." or ".." would send compare round without end, and remove_tree up into the parent
    // folder.
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
  closedir(d);
  // Byte order, whatever the locale.
  std::sort(names->begin(), names->end());
  return true;
}

// Walks both trees in step. A false result means that the walk stopped and why is set, never that
// the trees differ: differences only add to lines. Callers pass false straight up, so the first
// failure ends every level of the recursion.
class Comparison {
 public:
  Comparison(const std::string &tree, const std::string &wanted, const TreeCompareOptions &options)
      : tree_(tree), wanted_(wanted), options_(options) {}

  // rel is "." or "./a/b": the paths in messages are those of the old script.
  bool compare(const std::string &rel) {
    const std::string pa = tree_ + "/" + rel, pb = wanted_ + "/" + rel;
    struct stat sa {}, sb {};
    if (lstat(pa.c_str(), &sa) != 0) return fail(failure(pa, errno));
    if (lstat(pb.c_str(), &sb) != 0) return fail(failure(pb, errno));
    // "./a/b" is reported as "a/b"; the top folder has nothing to strip and stays ".".
    const std::string name = rel == "." ? rel : rel.substr(2);
    const mode_t ma = sa.st_mode, mb = sb.st_mode;
    // Entries of different types share nothing worth comparing, so this one line stands for the
    // whole entry, and a folder's contents are not listed.
    if ((ma & S_IFMT) != (mb & S_IFMT)) {
      lines.push_back("type " + name + ": " + kind_of(ma) + ", want " + kind_of(mb));
      return true;
    }
    // A link's own permission bits are left out. A mode difference does not end the comparison:
    // the same entry may still add an owner line and a content line.
    if (!S_ISLNK(ma) && (ma & 07777) != (mb & 07777)) {
      // The mask leaves at most four octal digits, so the text takes 17 characters and the null: 2
      // + 4 + 7 + 4 + 1 = 18 of the 32.
      char modes[32];
      std::snprintf(modes, sizeof modes, ": %04o, want %04o", static_cast<unsigned>(ma & 07777),
                    static_cast<unsigned>(mb & 07777));
      lines.push_back("mode " + name + modes);
    }
    if (options_.owners && (sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid)) {
      lines.push_back("owner " + name + ": " + std::to_string(sa.st_uid) + ":" + std::to_string(sa.st_gid) +
                      ", want " + std::to_string(sb.st_uid) + ":" + std::to_string(sb.st_gid));
    }
    if (S_ISREG(ma)) {
      // Sizes that differ settle the matter without opening either file.
      if (sa.st_size != sb.st_size) {
        lines.push_back("content " + name + ": " + std::to_string(sa.st_size) + " bytes, want " +
                        std::to_string(sb.st_size) + " bytes");
        return true;
      }
      bool same = false;
      if (!same_bytes(pa, pb, &same)) return false;
      if (!same) lines.push_back("content " + name + ": same size");
    } else if (S_ISLNK(ma)) {
      std::string ta, tb;
      if (!read_link(pa, &ta, &why) || !read_link(pb, &tb, &why)) return false;
      if (ta != tb) lines.push_back("target " + name + ": -> " + ta + ", want -> " + tb);
    } else if (S_ISCHR(ma) || S_ISBLK(ma)) {
      const std::string da = device_numbers(sa.st_rdev), db = device_numbers(sb.st_rdev);
      if (da != db) lines.push_back("device " + name + ": " + da + ", want " + db);
    } else if (S_ISDIR(ma)) {
      std::vector<std::string> in_a, in_b;
      if (!entries_of(pa, &in_a, &why) || !entries_of(pb, &in_b, &why)) return false;
      // Merges two sorted lists, which works only because entries_of sorts both in the same order.
      // With bin, more against bin, etc: bin is in both and is compared, etc is smaller than more
      // and so missing, then more is left over and extra.
      auto a = in_a.begin(), b = in_b.begin();
      while (a != in_a.end() || b != in_b.end()) {
        // The end of b is tested first, so that *b is not read past the end. An extra or missing
        // folder is reported without going into it.
        if (b == in_b.end() || (a != in_a.end() && *a < *b)) {
          lines.push_back("extra " + (rel + "/" + *a++).substr(2));
        } else if (a == in_a.end() || *b < *a) {
          lines.push_back("missing " + (rel + "/" + *b++).substr(2));
        } else {
          if (!compare(rel + "/" + *a)) return false;
          ++a, ++b;
        }
      }
    }
    return true;
  }

  // Still holds the differences found so far when the walk stops early.
  std::vector<std::string> lines;
  std::string why;

 private:
  bool fail(std::string message) {
    why = std::move(message);
    return false;
  }

  // The result says whether both files could be read; *same is set only when it is true.
  bool same_bytes(const std::string &pa, const std::string &pb, bool *same) {
    const int fa = ::open(pa.c_str(), O_RDONLY | O_CLOEXEC);
    if (fa < 0) return fail(failure(pa, errno));
    const int fb = ::open(pb.c_str(), O_RDONLY | O_CLOEXEC);
    if (fb < 0) {
      // close may change errno, so the reason is kept before fa is closed.
      const int error = errno;
      close(fa);
      return fail(failure(pb, error));
    }
    // Both buffers once per comparison: trees hold thousands of files.
    if (buf_a_.empty()) buf_a_.resize(kChunk), buf_b_.resize(kChunk);
    bool ok = true;
    for (;;) {
      const ssize_t na = read_full(fa, buf_a_.data(), kChunk);
      // Reading the second file may overwrite errno, so the first file's error is kept. When both
      // fail, the first is reported.
      const int error_a = errno;
      const ssize_t nb = read_full(fb, buf_b_.data(), kChunk);
      if (na < 0 || nb < 0) {
        ok = fail(na < 0 ? failure(pa, error_a) : failure(pb, errno));
        break;
      }
      // The counts are compared first, so memcmp runs only over bytes that both reads filled. They
      // can differ although the sizes matched in lstat, if a file changes meanwhile.
      if (na != nb || std::memcmp(buf_a_.data(), buf_b_.data(), static_cast<size_t>(na)) != 0) {
        *same = false;
        break;
      }
      // Here na equals nb, so both files ended together with no difference found.
      if (na == 0) {
        *same = true;
        break;
      }
    }
    close(fa);
    close(fb);
    return ok;
  }

  static constexpr size_t kChunk = size_t{1} << 20;
  // References, not copies: the caller's strings and options must outlive the object, as they do
  // in compare_trees.
  const std::string &tree_, &wanted_;
  const TreeCompareOptions &options_;
  std::vector<char> buf_a_, buf_b_;
};

// "." gives the working folder and "a/b" the working folder with "/a/b" after it. The cpio command
// needs this, as it changes folder before it opens the archive. Without a working folder the path
// comes back unchanged.
std::string absolute(const std::string &path) {
  char cwd[4096];
  if (path[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr) return path;
  return path == "." ? cwd : std::string(cwd) + "/" + path;
}

// Where the unpacked archives go: $TMPDIR when it is a folder we may write,
// else /tmp, else the working folder.
std::string temp_parent() {
  std::vector<std::string> candidates;
  if (const char *env = getenv("TMPDIR")) candidates.push_back(env);
  candidates.push_back("/tmp");
  // dir is a copy, since trailing slashes are cut from it: "/var/tmp/" becomes "/var/tmp", while
  // "/" stays.
  for (std::string dir : candidates) {
    struct stat st {};
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0)
      continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return absolute(dir);
  }
  return absolute(".");
}

// An unpacked folder may forbid its own emptying: each one is opened up first.
void remove_tree(const std::string &path) {
  struct stat st {};
  // lstat, so that a link in the tree is itself unlinked and what it points to is left alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), S_IRWXU);
  std::vector<std::string> names;
  std::string ignored;
  // The names are all read before the first removal, so the folder does not change while it is
  // being listed.
  if (entries_of(path, &names, &ignored)) {
    for (const std::string &n : names) remove_tree(path + "/" + n);
  }
  rmdir(path.c_str());
}

// As perl's system(): the caller ignores ^C while the unpacker runs (which
// keeps the signal), so that the temporary folder is still removed.
bool run_ok(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  // argv only borrows the characters of args, which must stay unchanged until the spawn returns.
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  struct sigaction ignore {}, old_int {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  // Death by a signal counts as failure, as does any exit status but 0.
  return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes "070701", "070702" and "070707". A file of fewer than six bytes fails the size test and
// goes to tar.
bool is_cpio(const std::string &magic) {
  return magic.size() == 6 && magic.compare(0, 5, "07070") == 0 &&
         (magic[5] == '1' || magic[5] == '2' || magic[5] == '7');
}

}  // namespace

std::vector<std::string> compare_trees(const std::string &tree, const std::string &wanted,
                                       const TreeCompareOptions &options, std::string *why) {
  Comparison c(tree, wanted, options);
  // The result can be dropped because c.why tells the same: it is empty unless the walk stopped.
  c.compare(".");
  *why = c.why;
  return std::move(c.lines);
}

TreeSource::~TreeSource() {
  // temp_ is set only after mkdtemp succeeds, so a folder that the caller named is never removed.
  if (!temp_.empty()) remove_tree(temp_);
}

bool TreeSource::open(const std::string &arg, std::string *why) {
  // Opening again drops the earlier archive's folder. With both strings cleared, a failed open
  // leaves path() empty.
  if (!temp_.empty()) remove_tree(temp_);
  temp_.clear();
  path_.clear();
  struct stat st {};
  if (lstat(arg.c_str(), &st) != 0) {
    *why = failure(arg, errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    path_ = arg;
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = arg + ": neither a folder nor an archive";
    return false;
  }
  std::string dir = temp_parent() + "/treecmp.XXXXXX";
  // mkdtemp writes the final name over the X's inside dir itself, so dir is right from here on.
  if (mkdtemp(dir.data()) == nullptr) {
    *why = failure(dir, errno);
    return false;
  }
  // Recorded before anything is unpacked, so each failure below still has its folder removed by
  // the destructor or the next open.
  temp_ = dir;
  const int fd = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = failure(arg, errno);
    return false;
  }
  char head[6];
  const ssize_t n = read_full(fd, head, sizeof head);
  close(fd);
  // A failed read counts as no bytes: is_cpio is then false and tar decides.
  const std::string magic(head, static_cast<size_t>(std::max<ssize_t>(n, 0)));
  bool unpacked;
  if (is_cpio(magic)) {
    const std::string cpio = faccessat(AT_FDCWD, "/bin/busybox", X_OK, AT_EACCESS) == 0 ? "/bin/busybox cpio" : "cpio";
    // The archive's name is passed as $0 rather than pasted into the script, so the shell does not
    // parse its characters.
    unpacked = run_ok({"/bin/sh", "-c", "cd '" + dir + "' && " + cpio + " -idmu < \"$0\" 2>/dev/null", absolute(arg)});
  } else {
    unpacked = run_ok({"tar", "-xpf", arg, "--numeric-owner", "-C", dir});
  }
  if (!unpacked) {
    *why = arg + ": cannot unpack";
    return false;
  }
  path_ = dir;
  return true;
}

std::string tree_differences(const std::string &tree, const std::string &wanted, size_t max,
                             const TreeCompareOptions &options) {
  std::string why;
  const std::vector<std::string> lines = compare_trees(tree, wanted, options, &why);
  // A reason replaces the differences already found; they are not shown beside it.
  if (!why.empty()) return why;
  std::string text;
  // With max 2 and three differences the text is two lines and "3 differences"; with max 0 it is
  // the count alone.
  for (size_t i = 0; i < lines.size() && i < max; ++i) text += lines[i] + "\n";
  if (!lines.empty()) text += std::to_string(lines.size()) + (lines.size() == 1 ? " difference\n" : " differences\n");
  return text;
}

namespace {

namespace fs = std::filesystem;

std::string read_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An entry as the judgement compares it: kind, mode, content, link target.
std::string entry_of(const std::string &path) {
  struct stat st {};
  // A string like the others, so an entry missing from two trees compares as equal.
  if (lstat(path.c_str(), &st) != 0) return "absent";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    return "link " + fs::read_symlink(path, ec).string();
  }
  if (S_ISDIR(st.st_mode)) return std::string("dir ") + mode;
  if (!S_ISREG(st.st_mode)) return "other";
  try {
    return std::string("file ") + mode + " " + read_whole(path);
  } catch (const std::exception &) {
    return "unreadable";
  }
}

}  // namespace

// Every entry of tree (a missing one is an entry too) against the trees old and new.
TreeState tree_state(const std::string &old_tree, const std::string &new_tree, const std::string &tree) {
  // The union of all three trees' paths, so that an entry deleted from tree is still judged. The
  // set drops duplicates and fixes the order of neither.
  std::set<std::string> paths;
  for (const std::string &top : {old_tree, new_tree, tree}) {
    std::error_code ec;
    // Each path begins with top and a slash, and top.size() + 1 characters are cut to leave the
    // relative path, so top must not end in a slash itself.
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      paths.insert(it->path().string().substr(top.size() + 1));
  }
  TreeState t;
  for (const std::string &rel : paths) {
    const std::string e = entry_of(tree + "/" + rel);
    // The new tree is asked first: an entry that is the same in old and new counts as new and does
    // not raise old_ones.
    if (e == entry_of(new_tree + "/" + rel)) continue;
    if (e == entry_of(old_tree + "/" + rel)) ++t.old_ones;
    else t.neither.push_back(rel);
  }
  return t;
}


}  // namespace simdevice
