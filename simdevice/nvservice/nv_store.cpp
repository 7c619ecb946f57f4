/*
 * Keeps settings as key=value lines in plain files and holds nothing in memory between calls. A
 * get checks the file name, parses the whole file and searches the entries; a set does the same,
 * changes or appends one entry, and writes everything out again through a temporary file that is
 * renamed into place. The name, key and value checks run before any path is built, and they keep
 * out the characters that would break the line format. Concurrent sets are not coordinated here:
 * the last rename wins.
 */
#include "simdevice/nvservice/nv_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

using Fd = UniqueFd;

// Reads all lines of a settings file; a missing file is an empty one.
NvStoreStatus load(const std::string &path, Entries *entries) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Treating a missing file as empty lets a first set create it and makes a get answer not_found.
  if (fd.get() < 0) return errno == ENOENT ? NvStoreStatus::ok : NvStoreStatus::io_error;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NvStoreStatus::io_error;
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // Without a final line end, find gives npos and substr takes the rest, so the last line still
    // counts.
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    auto eq = line.find('=');
    // Skipped lines are not kept in entries, so the next set drops them from the file.
    if (eq == std::string_view::npos || eq == 0) continue;  // not a setting
    entries->emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return NvStoreStatus::ok;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data; the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool publish(const std::string &dir, const std::string &path, const std::string &text) {
  std::string tmp = path + ".new";
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    // release gives up ownership before close, so the descriptor is not closed twice and the
    // result of close can be checked.
    if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself must reach the disk before the write is reported done.
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.get() >= 0 && ::fsync(folder.get()) == 0;
}

}  // namespace

bool nv_store_file_name_ok(std::string_view file) {
  // Names ending in .new are refused because publish uses that suffix; a setting file named so
  // could be overwritten by another's temporary file. The explicit length 3 makes the zero byte
  // part of the search set.
  return !file.empty() && file != "." && file != ".." &&
         file.find_first_of(std::string_view("/\n\0", 3)) == std::string_view::npos &&
         !file.ends_with(".new");
}

bool nv_store_key_ok(std::string_view key) {
  return !key.empty() && key.find_first_of(std::string_view("=\n\0", 3)) == std::string_view::npos;
}

bool nv_store_value_ok(std::string_view value) {
  return value.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
}

NvStoreStatus nv_store_get(const std::string &dir, std::string_view file, std::string_view key,
                           std::string *value) {
  if (!nv_store_file_name_ok(file)) return NvStoreStatus::bad_name;
  Entries entries;
  if (auto st = load(dir + "/" + std::string(file), &entries); st != NvStoreStatus::ok) return st;
  // With duplicate keys the first line wins. The key needs no check here, as an unusable one
  // matches no entry.
  for (auto &[k, v] : entries) {
    if (k == key) {
      *value = std::move(v);
      return NvStoreStatus::ok;
    }
  }
  return NvStoreStatus::not_found;
}

NvStoreStatus nv_store_set(const std::string &dir, std::string_view file, std::string_view key,
                           std::string_view value) {
  if (!nv_store_file_name_ok(file) || !nv_store_key_ok(key) || !nv_store_value_ok(value))
    return NvStoreStatus::bad_name;
  std::string path = dir + "/" + std::string(file);
  Entries entries;
  if (auto st = load(path, &entries); st != NvStoreStatus::ok) return st;
  bool replaced = false;
  // No break: duplicates of the key are all updated, so none keeps an old value.
  for (auto &[k, v] : entries) {
    if (k == key) {
      v = value;
      replaced = true;
    }
  }
  if (!replaced) entries.emplace_back(key, value);
  std::ostringstream text;
  for (auto &[k, v] : entries) text << k << '=' << v << '\n';
  return publish(dir, path, text.str()) ? NvStoreStatus::ok : NvStoreStatus::io_error;
}
