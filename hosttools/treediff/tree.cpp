/*
 * Reads a folder or a tar or cpio archive into the same kind of Tree, so that the two sides of a
 * comparison may come from different sources. read_tree looks at what the path is and hands it to
 * the folder walk or the archive reader. Both store nodes under relative paths without a leading
 * or trailing slash, and keep file contents in memory. An archive may leave out parent folders, so
 * its tree is completed after the last entry; the folder walk meets each parent first. Input that
 * cannot be represented ends in a TreeError naming the source.
 */
#include "hosttools/treediff/tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace treediff {

namespace {

namespace fs = std::filesystem;

// noreturn lets callers such as read_tree end with this call and no return value.
[[noreturn]] void fail(const std::string &source, const std::string &what) { throw TreeError(source + ": " + what); }

// An archive member's name as a tree path: tar and cpio write "./a", "/a" or
// "a/" for the same entry. Empty for the top itself.
std::string tree_path(const std::string &source, const std::string &name) {
  // Slashes and "./" are stripped from the front in any mix, then slashes from the end:
  // "/././a/b//" becomes "a/b".
  size_t begin = 0, end = name.size();
  for (;;) {
    if (begin < end && name[begin] == '/') {
      ++begin;
    } else if (end - begin >= 2 && name.compare(begin, 2, "./") == 0) {
      begin += 2;
    } else {
      break;
    }
  }
  while (end > begin && name[end - 1] == '/') --end;
  std::string path = name.substr(begin, end - begin);
  // "./" is already empty here, but a bare "." has no slash to be stripped with and needs this
  // test.
  if (path == ".") return {};
  size_t at = 0;
  while (at <= path.size() && !path.empty()) {
    size_t slash = path.find('/', at);
    std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // Such parts are refused, not resolved: "a/../b" and "a//b" both fail. Otherwise one file
    // could have two keys in the tree, or a name could lead out of it.
    if (part.empty() || part == "." || part == "..")
      fail(source, "entry '" + name + "' has an empty, \".\" or \"..\" path component");
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return path;
}

struct ArchiveCloser {
  void operator()(archive *a) const { archive_read_free(a); }
};

Tree read_archive(const std::string &path) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) fail(path, "cannot set up the archive reader");
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  archive_read_support_format_cpio(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    fail(path, std::string("not a tar or cpio archive: ") + archive_error_string(a.get()));

  Tree tree;
  // Paths sharing an inode, by the name of the first: a cpio "newc" archive
  // carries the data with the last of them.
  std::map<std::string, std::vector<std::string>> hard_links;
  // Appends to content, so callers pass an empty buffer. It must run before the next header is
  // read, which skips whatever data is left.
  auto read_data = [&](const std::string &name, Bytes &content) {
    uint8_t buf[1 << 16];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) fail(path, "cannot read '" + name + "': " + archive_error_string(a.get()));
      if (n == 0) break;
      content.insert(content.end(), buf, buf + n);
    }
  };
  archive_entry *entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so only results worse than ARCHIVE_WARN stop the
    // read.
    if (r < ARCHIVE_WARN) fail(path, std::string("cannot read the archive: ") + archive_error_string(a.get()));
    const char *raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) fail(path, "an entry has no readable name");
    const std::string name = raw_name;
    const std::string p = tree_path(path, name);

    // Handled ahead of the file type, since a link takes its whole node from the file it names and
    // not from its own header.
    if (const char *hard = archive_entry_hardlink(entry); hard != nullptr) {
      const std::string first = tree_path(path, hard);
      auto it = tree.find(first);
      if (it == tree.end() || it->second.kind != Kind::file)
        fail(path, "hard link '" + name + "' names '" + hard + "', which is no file read before it");
      if (p.empty()) fail(path, "hard link '" + name + "' is the top of the tree");
      Bytes data;
      read_data(name, data);
      // Holds the later names only; the first is reached through `it`, which stays valid because
      // inserting into a map moves no nodes.
      std::vector<std::string> &group = hard_links[first];
      group.push_back(p);
      // If a, b and c share an inode and only c carries data, a and b were stored empty so far;
      // here all three get the content. A link without data, as tar usually writes it, leaves the
      // content alone.
      if (!data.empty()) {
        it->second.content = data;
        for (const std::string &other : group) tree[other].content = data;
      }
      // Copies mode and owner as well, so this must follow the content update above.
      tree[p] = tree[first];
      continue;
    }
    Node node;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    node.mode = archive_entry_perm(entry) & 07777;
    node.uid = static_cast<uint32_t>(archive_entry_uid(entry));
    node.gid = static_cast<uint32_t>(archive_entry_gid(entry));
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        node.kind = Kind::folder;
        break;
      case AE_IFLNK: {
        node.kind = Kind::link;
        const char *target = archive_entry_symlink(entry);
        node.target = target != nullptr ? target : "";
        break;
      }
      case AE_IFREG:
        node.kind = Kind::file;
        read_data(name, node.content);
        break;
      default:
        fail(path, "entry '" + name + "' is neither file, folder nor symbolic link");
    }
    // The top's own mode and owner are not kept, because a tree has no path for it; it only has to
    // be a folder.
    if (p.empty()) {
      if (node.kind != Kind::folder) fail(path, "entry '" + name + "' is the top of the tree but no folder");
      continue;
    }
    // A later member of the same name replaces the earlier one, as extraction does.
    tree[p] = std::move(node);
  }
  // Waits for the last entry, because an archive may list a file before its folder, and a folder's
  // real mode must win over the assumed one.
  complete_tree(tree, path);
  return tree;
}

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TreeError(path + ": cannot read: " + std::strerror(errno));
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw TreeError(path + ": cannot read: " + std::strerror(errno));
  return b;
}

// Adds everything below top/rel, depth first. `rel` is empty for the top and otherwise the key of
// a folder already in the tree.
void read_folder(const std::string &top, const std::string &rel, Tree &tree) {
  const std::string dir = rel.empty() ? top : top + "/" + rel;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) fail(dir, "cannot list: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) fail(dir, "cannot list: " + ec.message());
    const std::string leaf = it->path().filename().string();
    const std::string p = rel.empty() ? leaf : rel + "/" + leaf;
    const std::string full = top + "/" + p;
    struct stat st {};
    // lstat describes a link itself. Following it would record the target's data instead, and a
    // link to a parent folder would make the recursion endless.
    if (lstat(full.c_str(), &st) != 0) fail(full, std::string("cannot lstat: ") + std::strerror(errno));
    Node node;
    node.mode = st.st_mode & 07777;
    node.uid = st.st_uid;
    node.gid = st.st_gid;
    if (S_ISDIR(st.st_mode)) {
      node.kind = Kind::folder;
      tree[p] = std::move(node);
      read_folder(top, p, tree);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      node.kind = Kind::link;
      // readlink writes no terminator and returns the length, so the string is cut to that: "a/b"
      // has size 3, gets 4 bytes of room and ends up 3 long.
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = readlink(full.c_str(), target.data(), target.size());
      if (n < 0) fail(full, std::string("cannot read the link: ") + std::strerror(errno));
      target.resize(static_cast<size_t>(n));
      node.target = std::move(target);
    } else if (S_ISREG(st.st_mode)) {
      node.kind = Kind::file;
      node.content = read_file(full);
    } else {
      fail(full, "neither file, folder nor symbolic link");
    }
    tree[p] = std::move(node);
  }
}

}  // namespace

void complete_tree(Tree &tree, const std::string &source) {
  // Missing parents are gathered first and added after the loop, so the map does not change while
  // it is walked.
  std::vector<std::string> implied;
  for (const auto &[path, node] : tree) {
    // Visits each proper prefix: for "a/b/c" these are "a" and "a/b", but not the path itself.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string parent = path.substr(0, slash);
      auto it = tree.find(parent);
      if (it == tree.end()) {
        implied.push_back(parent);
      } else if (it->second.kind != Kind::folder) {
        fail(source, "entry '" + path + "' lies below '" + parent + "', which is not a folder");
      }
    }
  }
  // Two files in one missing folder list it twice; try_emplace keeps the first node. Implied
  // folders get mode 0755 and owner and group 0.
  for (const std::string &p : implied) tree.try_emplace(p, Node{Kind::folder, 0755, 0, 0, {}, {}});
}

Tree read_tree(const std::string &path) {
  std::error_code ec;
  // Follows a symbolic link, so the path given may be a link to the folder or archive, unlike
  // links inside the tree.
  fs::file_status st = fs::status(path, ec);
  if (ec) fail(path, "cannot read: " + ec.message());
  if (fs::is_directory(st)) {
    Tree tree;
    read_folder(path, "", tree);
    return tree;
  }
  if (fs::is_regular_file(st)) return read_archive(path);
  fail(path, "neither a folder nor an archive");
}

}  // namespace treediff
