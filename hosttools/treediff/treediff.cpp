#include "hosttools/treediff/treediff.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <thread>

namespace treediff {

namespace {

std::string leaf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A top-level folder for the patches that no whole file can fall into.
std::string patch_folder(const Tree &new_tree) {
  std::string name = kPatchFolder;
  for (int n = 1; new_tree.count(name) != 0 || name == kFileListName; ++n)
    name = std::string(kPatchFolder) + std::to_string(n);
  return name;
}

bool fits_payload(const DiffOptions &options, const std::string &rel) {
  return options.payload_root.empty() || options.payload_root.size() + 1 + rel.size() <= kMaxFullPathBytes;
}

// A patch goes under the patch folder by its file's path, or by number where
// that name would be too long for the device's buffers.
void name_patches(const std::string &dir, const DiffOptions &options, std::vector<Line> &patches) {
  std::set<std::string> taken;
  auto fits = [&](const std::string &name) { return name.size() <= kMaxPathBytes && fits_payload(options, name); };
  for (Line &l : patches)
    if (fits(dir + "/" + l.path)) taken.insert(l.patch_name = dir + "/" + l.path);
  unsigned n = 0;
  for (Line &l : patches) {
    if (!l.patch_name.empty()) continue;
    do l.patch_name = dir + "/" + std::to_string(n++);
    while (taken.count(l.patch_name) != 0);
    if (!fits(l.patch_name))
      throw FileListError("path '" + l.path + "': its patch would unpack to " + options.payload_root + "/" +
                          l.patch_name + ", longer than " + std::to_string(kMaxFullPathBytes) + " bytes");
    taken.insert(l.patch_name);
  }
}

}  // namespace

size_t digest_chars(char hash_type) { return pkgwriter::digest(hash_type, ByteView{}).size() * 2; }

std::string hex_digest(char hash_type, ByteView data) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : pkgwriter::digest(hash_type, data)) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

namespace {

// A new or changed file, in path order; its way is chosen side by side with the others'.
struct WayJob {
  const std::string *path;
  const Node *node, *old_node;  // old_node null: a new file
  std::string no_add;           // why it cannot travel whole; empty when it can
  std::optional<Choice> choice;
  std::exception_ptr error;
};

// Chooses the way of every job on up to `workers` threads. Each job keeps its
// own result, so the outcome is the same for any number of threads; after a
// failure no further job starts, and every job before it has run.
void choose_ways(std::vector<WayJob> &jobs, const WayOptions &options, unsigned workers) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    while (!failed) {
      const size_t i = next++;
      if (i >= jobs.size()) break;
      WayJob &j = jobs[i];
      try {
        if (j.old_node != nullptr)
          j.choice = choose_way(leaf(*j.path), j.old_node->content, j.node->content, options, j.no_add.empty());
        else if (j.no_add.empty())
          j.choice = Choice{};
      } catch (...) {
        j.error = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::jthread> threads;
  for (unsigned t = 1; t < workers && t < jobs.size(); ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error &) {
      break;  // no more threads to be had: the ones running share the rest
    }
  }
  work();
}

unsigned way_workers(unsigned asked) {
  if (asked != 0) return asked;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

}  // namespace

FileList diff_trees(const Tree &old_tree, const Tree &new_tree, const DiffOptions &options) {
  const size_t chars = digest_chars(options.hash_type);
  if (chars == 0) throw FileListError(std::string("unknown hash type '") + options.hash_type + "'");
  std::vector<Line> deletions, folders, files, links, patches;
  std::vector<Bytes> patch_data;
  std::vector<pkgwriter::ZipEntry> payload;
  FileList out;
  const std::string patch_dir = patch_folder(new_tree);

  // Deletions: gone, or of another kind now. Reverse byte order puts every
  // child before its parent.
  for (auto it = old_tree.rbegin(); it != old_tree.rend(); ++it) {
    const auto &[path, old_node] = *it;
    auto now = new_tree.find(path);
    if (now != new_tree.end() && now->second.kind == old_node.kind) continue;
    deletions.push_back({old_node.kind == Kind::folder ? Op::DD : Op::D, path, {}, {}, {}, {}, 0, 0, 0});
  }

  std::vector<WayJob> changed;
  for (const auto &[path, node] : new_tree) {
    auto was = old_tree.find(path);
    const Node *old_node = was != old_tree.end() && was->second.kind == node.kind ? &was->second : nullptr;
    switch (node.kind) {
      case Kind::folder:
        if (old_node == nullptr || old_node->mode != node.mode)
          folders.push_back({Op::AD, path, {}, {}, {}, {}, node.mode, node.uid, node.gid});
        break;
      case Kind::link:
        if (old_node == nullptr || old_node->target != node.target)
          links.push_back({Op::AL, path, node.target, {}, {}, {}, 0, 0, 0});
        break;
      case Kind::file: {
        if (old_node != nullptr && old_node->mode == node.mode && old_node->content == node.content) break;
        // A whole file lies in the zip under its own path, next to the list itself.
        std::string no_add;
        if (path == kFileListName)
          no_add = "a whole file of this name would replace the file list in the payload";
        else if (!fits_payload(options, path))
          no_add = "its whole content would unpack to " + options.payload_root + "/" + path + ", longer than " +
                   std::to_string(kMaxFullPathBytes) + " bytes";
        changed.push_back({&path, &node, old_node, std::move(no_add), {}, {}});
        break;
      }
    }
  }

  // The ways side by side (that is where the time goes), then the lines in path order.
  choose_ways(changed, options.ways, way_workers(options.jobs));
  for (WayJob &j : changed) {
    const std::string &path = *j.path;
    if (j.error) std::rethrow_exception(j.error);
    if (!j.choice) throw FileListError("path '" + path + "': no patch applies, and " + j.no_add);
    const std::string digest = hex_digest(options.hash_type, j.node->content);
    out.ways[static_cast<size_t>(j.choice->way)]++;
    if (j.choice->way == Way::add) {
      files.push_back({Op::A, path, {}, {}, {}, digest, j.node->mode, j.node->uid, j.node->gid});
      payload.push_back({path, j.node->content});
    } else {
      // Named once every patch is known.
      patches.push_back({Op::M, path, {}, {}, hex_digest(options.hash_type, j.old_node->content), digest, j.node->mode,
                         j.node->uid, j.node->gid});
      patch_data.push_back(std::move(j.choice->patch));
    }
  }

  // Hard links and copies changed alike: the patch travels once and their lines
  // share it (the device keeps every patch until the list is done).
  std::vector<Line> unique;
  std::vector<size_t> unique_of, owner(patches.size());
  std::map<std::string, std::vector<size_t>> by_digest;
  for (size_t i = 0; i < patches.size(); ++i) {
    std::vector<size_t> &same = by_digest[hex_digest(options.hash_type, patch_data[i])];
    auto it = std::find_if(same.begin(), same.end(),
                           [&](size_t u) { return patch_data[unique_of[u]] == patch_data[i]; });
    if (it != same.end()) {
      owner[i] = *it;
      continue;
    }
    owner[i] = unique.size();
    same.push_back(unique.size());
    unique.push_back(patches[i]);
    unique_of.push_back(i);
  }
  name_patches(patch_dir, options, unique);
  for (size_t i = 0; i < patches.size(); ++i) patches[i].patch_name = unique[owner[i]].patch_name;
  for (size_t u = 0; u < unique.size(); ++u)
    payload.push_back({unique[u].patch_name, std::move(patch_data[unique_of[u]])});

  for (auto *group : {&deletions, &folders, &files, &links, &patches})
    for (Line &l : *group) {
      out.text += format_line(l, options.mount_point, chars);
      out.counts[static_cast<size_t>(l.op)]++;
      out.lines.push_back(std::move(l));
    }
  std::sort(payload.begin(), payload.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
  out.entries.push_back({kFileListName, Bytes(out.text.begin(), out.text.end())});
  for (auto &e : payload) out.entries.push_back(std::move(e));
  return out;
}

Bytes file_list_zip(const FileList &list) { return pkgwriter::zip_files(list.entries); }

}  // namespace treediff
