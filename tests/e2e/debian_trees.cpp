#include "tests/e2e/debian_trees.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace debiantrees {

namespace {

namespace fs = std::filesystem;

constexpr const char *kDefaultPackages =
    "libc6 libssl3 openssl perl-base tzdata ca-certificates libcurl4 curl python3.11-minimal "
    "libpython3.11-minimal systemd";
// Any fixed time: only the bytes of the archives are to depend on the downloads.
constexpr const char *kEpoch = "1700000000";

std::vector<std::string> words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw TreesError("cannot write " + path);
}

bool on_path(const std::string &tool) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((d + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// Where a started program's standard streams and working folder come from;
// -1 keeps the caller's.
struct Io {
  std::string cwd;
  int in = -1, out = -1, err = -1;
};

pid_t start(const std::vector<std::string> &argv, const Io &io) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (!io.cwd.empty() && chdir(io.cwd.c_str()) != 0) _exit(127);
  if (io.in >= 0) dup2(io.in, 0);
  if (io.out >= 0) dup2(io.out, 1);
  if (io.err >= 0) dup2(io.err, 2);
  execvp(args[0], args.data());
  _exit(127);
}

// Exit status, 128 + signal, -1 when it did not start.
int wait_for(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int quiet_run(const std::vector<std::string> &argv, const std::string &cwd = "") {
  Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  return wait_for(start(argv, {cwd, null.get(), null.get(), null.get()}));
}

// Standard output and error into log.
int run_logged(const std::vector<std::string> &argv, const std::string &cwd, const std::string &log) {
  Fd out(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (out.get() < 0) throw TreesError("cannot write " + log);
  return wait_for(start(argv, {cwd, null.get(), out.get(), out.get()}));
}

// Standard output into *text; standard error dropped when quiet.
int run_capture(const std::vector<std::string> &argv, std::string *text, bool quiet) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  Fd read_end(p[0]), write_end(p[1]);
  Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t pid = start(argv, {"", null.get(), write_end.get(), quiet ? null.get() : -1});
  write_end.reset();
  char buf[65536];
  for (ssize_t n; (n = read(read_end.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  return wait_for(pid);
}

// producer | consumer; the first failing status.
int pipeline(const std::vector<std::string> &producer, const std::vector<std::string> &consumer) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  Fd read_end(p[0]), write_end(p[1]);
  const pid_t a = start(producer, {"", -1, write_end.get(), -1});
  write_end.reset();
  const pid_t b = start(consumer, {"", read_end.get(), -1, -1});
  read_end.reset();
  const int sa = wait_for(a), sb = wait_for(b);
  return sa != 0 ? sa : sb;
}

std::string last_line(const std::string &text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

void note(const std::string &text) { std::fprintf(stderr, "debian_trees: %s\n", text.c_str()); }

// Removed, with what is in it, when the run ends however it ends.
class Scratch {
 public:
  explicit Scratch(const std::string &parent) {
    std::string t = parent + "/.scratch.XXXXXX";
    if (mkdtemp(t.data()) == nullptr) throw TreesError("cannot make a folder in " + parent + ": " + std::strerror(errno));
    path_ = t;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

class Maker {
 public:
  Maker(std::string out, const Options &o) : out_(std::move(out)), debs_(out_ + "/debs"), o_(o), scratch_(out_) {}

  Trees make() {
    fs::create_directories(debs_);
    offered_ = offered();
    choose();
    build_trees();
    return {out_ + "/old.tar", out_ + "/new.tar", report()};
  }

 private:
  struct Choice {
    std::string package, old_version, new_version, old_deb, new_deb;
  };

  // package -> every binary version the sources offer, from one query.
  std::map<std::string, std::vector<std::string>> offered() {
    std::vector<std::string> argv = {"apt-cache", "madison"};
    argv.insert(argv.end(), o_.packages.begin(), o_.packages.end());
    std::string listing;
    run_capture(argv, &listing, true);
    std::set<std::pair<std::string, std::string>> rows;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      for (std::string c; std::getline(cells, c, '|');) {
        c.erase(std::remove(c.begin(), c.end(), ' '), c.end());
        fields.push_back(c);
      }
      if (fields.size() < 2 || fields[1].empty()) continue;
      if (fields.size() > 2 && fields[2].find("Sources") != std::string::npos) continue;
      rows.insert({fields[0], fields[1]});
    }
    std::map<std::string, std::vector<std::string>> by_package;
    for (const auto &[p, v] : rows) by_package[p].push_back(v);
    return by_package;
  }

  // Debian version order (epochs, "~"), as dpkg has it.
  static std::string extreme(const char *op, const std::vector<std::string> &versions) {
    std::string best = versions.front();
    for (const std::string &v : versions)
      if (quiet_run({"dpkg", "--compare-versions", v, op, best}) == 0) best = v;
    return best;
  }

  // The .deb of package at version already here, or "".
  std::string have_deb(const std::string &package, const std::string &version) const {
    // apt writes an epoch's ":" as "%3a" in the file name.
    std::string v;
    for (char c : version) v += c == ':' ? std::string("%3a") : std::string(1, c);
    const std::string prefix = package + "_" + v + "_";
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(debs_)) {
      const std::string name = e.path().filename().string();
      if (name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".deb")) found.push_back(name);
    }
    if (found.empty()) return "";
    return debs_ + "/" + *std::min_element(found.begin(), found.end());
  }

  static bool is_deb(const std::string &path) { return quiet_run({"dpkg-deb", "--info", path}) == 0; }

  // The .debs that apt left in dir, sound ones moved here; the first one's new path.
  std::string keep_debs(const std::string &dir) const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().extension() == ".deb") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string first;
    for (const std::string &n : names) {
      if (!is_deb(dir + "/" + n)) continue;
      fs::rename(dir + "/" + n, debs_ + "/" + n);
      if (first.empty()) first = debs_ + "/" + n;
    }
    return first;
  }

  // A fresh folder that apt's download user can write to.
  static void fresh(const std::string &dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
  }

  // Every .deb not yet here, in one apt-get call (each call reads the package
  // lists again, which takes longer than most downloads); what it misses,
  // deb_of fetches one by one.
  void prefetch(const std::vector<std::pair<std::string, std::string>> &wanted) {
    std::vector<std::string> argv = {"apt-get", "download", "-q"};
    for (const auto &[p, v] : wanted)
      if (have_deb(p, v).empty()) argv.push_back(p + "=" + v);
    if (argv.size() == 3) return;
    const std::string dir = scratch_.path() + "/prefetch";
    fresh(dir);
    run_logged(argv, dir, scratch_.path() + "/apt.log");
    keep_debs(dir);
    fs::remove_all(dir);
  }

  // The cached .deb of package at version, downloaded if missing; "" when it cannot be had.
  std::string deb_of(const std::string &package, const std::string &version) {
    if (std::string found = have_deb(package, version); !found.empty()) return found;
    const std::string dir = scratch_.path() + "/download", log = scratch_.path() + "/apt.log";
    for (int attempt = 1; attempt <= 4; ++attempt) {
      fresh(dir);
      if (run_logged({"apt-get", "download", "-q", package + "=" + version}, dir, log) == 0)
        if (std::string found = keep_debs(dir); !found.empty()) return found;
      note("download of " + package + "=" + version + " failed (try " + std::to_string(attempt) +
           "): " + last_line(read_text(log)));
      if (attempt < 4) sleep(static_cast<unsigned>(attempt * 5));
    }
    return "";
  }

  void choose() {
    std::vector<std::pair<std::string, std::string>> wanted;
    std::map<std::string, std::pair<std::string, std::string>> sides;
    for (const std::string &p : o_.packages) {
      const std::vector<std::string> &versions = offered_[p];
      if (versions.size() < 2) {
        note(p + ": " + std::to_string(versions.size()) + " version(s) offered, left out");
        continue;
      }
      sides[p] = {extreme("lt", versions), extreme("gt", versions)};
      wanted.push_back({p, sides[p].first});
      wanted.push_back({p, sides[p].second});
    }
    prefetch(wanted);
    for (const std::string &p : o_.packages) {
      if (!sides.contains(p)) continue;
      const auto &[old_version, new_version] = sides[p];
      std::string old_deb = deb_of(p, old_version), new_deb = old_deb.empty() ? "" : deb_of(p, new_version);
      if (new_deb.empty()) {
        note(p + ": cannot download both versions, left out");
        continue;
      }
      chosen_.push_back({p, old_version, new_version, fs::path(old_deb).filename(), fs::path(new_deb).filename()});
    }
    if (chosen_.size() < o_.min) {
      std::string names;
      for (const Choice &c : chosen_) names += (names.empty() ? "" : " ") + c.package;
      throw TreesError("only " + std::to_string(chosen_.size()) + " of " + std::to_string(o_.packages.size()) +
                       " packages (" + (names.empty() ? "none" : names) +
                       ") have two versions that could be downloaded; " + std::to_string(o_.min) +
                       " are needed.\nCheck the apt sources (apt-cache madison PACKAGE should list two versions; "
                       "apt-get update may be due) and the network.");
    }
  }

  void build_trees() {
    std::string versions;
    for (const Choice &c : chosen_) versions += c.package + " " + c.old_version + " " + c.new_version + "\n";
    const std::string list = out_ + "/versions";
    if (fs::is_regular_file(out_ + "/old.tar") && fs::is_regular_file(out_ + "/new.tar") &&
        fs::is_regular_file(list) && read_text(list) == versions) {
      note("old.tar and new.tar already hold these versions");
      return;
    }
    fs::remove(list);
    // Owners come through extraction, which only root (or fakeroot) keeps.
    const bool root = geteuid() == 0;
    if (!root && !on_path("fakeroot")) throw TreesError("owners need root or fakeroot to unpack");
    tree("old", root);
    tree("new", root);
    write_text(list + ".part", versions);
    fs::rename(list + ".part", list);
  }

  // Every package's .deb of that side unpacked in list order, then archived.
  void tree(const std::string &side, bool root) {
    const std::string dir = scratch_.path() + "/" + side, faked = scratch_.path() + "/" + side + ".owners";
    fs::create_directories(dir);
    // Without root, one fakeroot state carries the owners from each unpacking to the archive.
    bool first = true;
    auto as_root = [&](std::vector<std::string> argv) {
      if (root) return argv;
      std::vector<std::string> with = {"fakeroot"};
      if (!first) with.insert(with.end(), {"-i", faked});
      with.insert(with.end(), {"-s", faked, "--"});
      with.insert(with.end(), argv.begin(), argv.end());
      first = false;
      return with;
    };
    for (const Choice &c : chosen_) {
      const std::string deb = debs_ + "/" + (side == "old" ? c.old_deb : c.new_deb);
      const int rc = pipeline({"dpkg-deb", "--fsys-tarfile", deb},
                              as_root({"tar", "-x", "-p", "--same-owner", "--numeric-owner", "-C", dir}));
      if (rc != 0) throw TreesError("unpacking " + deb + " failed (status " + std::to_string(rc) + ")");
    }
    const std::string archive = out_ + "/" + side + ".tar";
    // GNU format: no pax headers with access times that would change the bytes.
    const int rc = wait_for(start(as_root({"tar", "-c", "--format=gnu", "--sort=name", "--numeric-owner",
                                           std::string("--mtime=@") + kEpoch, "-C", dir, "-f", archive + ".part", "."}),
                                  {}));
    if (rc != 0) throw TreesError("archiving the " + side + " tree failed (status " + std::to_string(rc) + ")");
    fs::rename(archive + ".part", archive);
    fs::remove_all(dir);
  }

  // From the archive's listing (a hard link is a file of no bytes of its own).
  std::string summary(const std::string &side) const {
    const std::string archive = out_ + "/" + side + ".tar";
    std::string listing;
    if (run_capture({"tar", "-tvf", archive}, &listing, false) != 0) throw TreesError("cannot list " + archive);
    unsigned long long files = 0, bytes = 0, links = 0, folders = 0;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      const std::vector<std::string> f = words(line);
      if (f.empty()) continue;
      const char type = f[0][0];
      if (type == '-' || type == 'h') {
        ++files;
        bytes += f.size() > 2 ? std::strtoull(f[2].c_str(), nullptr, 10) : 0;
      } else if (type == 'l') {
        ++links;
      } else if (type == 'd' && !(f.size() > 5 && f[5] == "./")) {
        ++folders;
      }
    }
    char text[256];
    std::snprintf(text, sizeof text, "%s tree: %llu files (%llu bytes), %llu links, %llu folders; %s.tar %llu bytes\n",
                  side.c_str(), files, bytes, links, folders, side.c_str(),
                  static_cast<unsigned long long>(fs::file_size(archive)));
    return text;
  }

  std::string report() const {
    std::string text;
    char row[256];
    auto add_row = [&](const std::string &a, const std::string &b, const std::string &c) {
      std::snprintf(row, sizeof row, "%-24s %-24s %s\n", a.c_str(), b.c_str(), c.c_str());
      text += row;
    };
    add_row("package", "old", "new");
    std::istringstream lines(read_text(out_ + "/versions"));
    for (std::string line; std::getline(lines, line);) {
      const std::vector<std::string> f = words(line);
      if (f.size() == 3) add_row(f[0], f[1], f[2]);
    }
    return text + summary("old") + summary("new");
  }

  std::string out_, debs_;
  const Options &o_;
  Scratch scratch_;
  std::map<std::string, std::vector<std::string>> offered_;
  std::vector<Choice> chosen_;
};

}  // namespace

Options Options::from_environment() {
  Options o;
  const char *list = std::getenv("DEBIAN_TREES_PACKAGES");
  o.packages = words(list != nullptr && *list != '\0' ? list : kDefaultPackages);
  if (const char *min = std::getenv("DEBIAN_TREES_MIN"); min != nullptr && *min != '\0') {
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(min, &end, 10);
    if (*end != '\0' || errno != 0 || min[0] == '-') throw TreesError(std::string("DEBIAN_TREES_MIN takes a number, not '") + min + "'");
    o.min = static_cast<size_t>(n);
  }
  return o;
}

Trees make_trees(const std::string &out_dir, const Options &options) {
  for (const char *tool : {"apt-cache", "apt-get", "dpkg", "dpkg-deb", "tar"})
    if (!on_path(tool))
      throw TreesError(std::string(tool) + " is not on PATH (a Debian-based machine with apt sources is needed)");
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  const fs::path out = fs::canonical(out_dir, ec);
  if (ec) throw TreesError("cannot make " + out_dir + ": " + ec.message());
  try {
    return Maker(out.string(), options).make();
  } catch (const fs::filesystem_error &e) {
    throw TreesError(e.what());
  }
}

}  // namespace debiantrees
