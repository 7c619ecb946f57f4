/*
 * Keeps one process-wide configuration of three lists and answers lookups on it.
 * init_partition_config_info fetches the section's bytes, cuts them into lines and fields and
 * copies the wanted fields to the heap. A bad section leaves no partial result: the parser
 * releases what it built, and the built-in tables then fill all three lists, unless the payload
 * was refused, which fails the call. The new record replaces the current one only when it is
 * complete. Until then, and again after a release, lookups on an empty configuration answer 0 or
 * null.
 */
#include "installer/package/upgrade_config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "installer/package/delta_package.h"
#include "installer/package/package_signature.h"
#include "installer/package/payload.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"

namespace {

// Name the parsing helpers pass to fota_log_as, so that their messages share one function name
// instead of each helper's own.
constexpr const char *kFromDelta = "init_partition_config_info_from_delta";
constexpr size_t kLineBytes = 128;  // 127 characters and the terminator

// Built-in tables; the names are never written or released.
upgrade_info kDefaultRecovery[] = {
    {const_cast<char *>("recovery"), UPGRADE_TYPE_FS},
    {const_cast<char *>("recovery-kernel"), UPGRADE_TYPE_PARTITION},
};
upgrade_info kDefaultSystem[] = {
    {const_cast<char *>("cpurpm"), UPGRADE_TYPE_PARTITION},
    {const_cast<char *>("cpuphy"), UPGRADE_TYPE_PARTITION},
    {const_cast<char *>("cpups"), UPGRADE_TYPE_PARTITION},
    {const_cast<char *>("mmi"), UPGRADE_TYPE_PARTITION},
    {const_cast<char *>("cpuap"), UPGRADE_TYPE_PARTITION},
    {const_cast<char *>("cpfs"), UPGRADE_TYPE_FS},
    {const_cast<char *>("userdata"), UPGRADE_TYPE_FS},
    {const_cast<char *>("securefs"), UPGRADE_TYPE_FS},
    {const_cast<char *>("nvrw"), UPGRADE_TYPE_PARTITION},
};
// get_fs_mount_point takes the first entry whose name is a prefix of the wanted one, so
// "recovery-kernel" resolves to "/cache/recovery". None of these four names is a prefix of
// another, so their order does not matter; an added name may change that.
fs_mp_info kDefaultFs[] = {
    {const_cast<char *>("userdata"), const_cast<char *>("/cache/userdata"), nullptr},
    {const_cast<char *>("securefs"), const_cast<char *>("/cache/securefs"), nullptr},
    {const_cast<char *>("recovery"), const_cast<char *>("/cache/recovery"), nullptr},
    {const_cast<char *>("cpfs"), const_cast<char *>("/cache/cpfs"), nullptr},
};

// The current configuration, owned here. The strings that lookups return point into its lists, so
// parsed ones last only until the next release or successful init.
cfg_info *g_cfg_info = nullptr;

// atoi without its undefined overflow: out-of-range values clamp to the int range.
int to_int(const char *text) {
  // strtol skips leading white space, stops at the first character that is no digit and gives 0
  // when there is no number: " 2" is 2, "0\r" is 0, "x" is 0. A number of twenty nines saturates
  // in strtol, ends as INT_MAX and is then refused as a count.
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Lines of the section text, each at most 127 characters.
class LineReader {
 public:
  // Only pointers are kept, so the text must outlive the reader. It needs no terminator.
  LineReader(const char *text, uint32_t len) : pos_(text), end_(text + len) {}

  // Copies the next line (without its "\n") into line. Past the end of the text
  // the line is empty. A line too long for the buffer fails.
  bool next(char (&line)[kLineBytes]) {
    // Zeroing the whole buffer supplies the terminator: at most 127 bytes are copied in below.
    std::memset(line, 0, sizeof line);
    const char *stop = static_cast<const char *>(std::memchr(pos_, '\n', end_ - pos_));
    // The last line may end with the text instead of a "\n".
    if (stop == nullptr) stop = end_;
    size_t n = static_cast<size_t>(stop - pos_);
    if (n >= kLineBytes) {
      fota_log_as(kFromDelta, "Line too long, more than %zu characters\n", kLineBytes - 1);
      return false;
    }
    std::memcpy(line, pos_, n);
    // At the end of the text the position stays on end_, so further calls succeed with empty
    // lines. A missing count line therefore reads as 0, while a missing entry line fails later
    // because it has no name.
    pos_ = stop < end_ ? stop + 1 : end_;
    return true;
  }

 private:
  const char *pos_;
  const char *end_;
};

// strtok over a copy of the line: consecutive commas count as one.
class Fields {
 public:
  // Works on its own copy because next() writes terminators into it; the caller's line stays whole
  // for the error log. Returned pointers are valid only as long as this object.
  explicit Fields(const char *line) : copy_(line) {}
  // For ",,boot,,3,x" the calls give "boot", "3", "x" and then null. A line of nothing but commas
  // gives null at once.
  const char *next() {
    while (pos_ < copy_.size() && copy_[pos_] == ',') ++pos_;
    if (pos_ >= copy_.size()) return nullptr;
    size_t start = pos_;
    while (pos_ < copy_.size() && copy_[pos_] != ',') ++pos_;
    // Overwriting the comma ends the field in place, so the pointer returned below reads as this
    // field alone.
    if (pos_ < copy_.size()) copy_[pos_++] = '\0';
    return copy_.c_str() + start;
  }

 private:
  std::string copy_;
  size_t pos_ = 0;
};

// The copy belongs to the caller and is released with free. Null when memory runs out.
char *dup_field(const char *op, const char *field) {
  char *copy = strdup(field);
  if (copy == nullptr)
    fota_log_as(op, "Malloc for partition name failed, size:%d\n\n",
                static_cast<int>(std::strlen(field) + 1));
  return copy;
}

// Compares addresses, not contents: the built-in lists are static arrays with literal names, and
// passing either to free would be undefined.
bool is_default(const void *list) {
  return list == kDefaultRecovery || list == kDefaultSystem || list == kDefaultFs;
}

// Clears the caller's pointer and count as well, so a second call finds nothing to release.
void free_partition_list(upgrade_info *&list, int32_t &num) {
  if (list != nullptr && !is_default(list)) {
    for (int32_t i = 0; i < num; ++i) std::free(list[i].partition_name);
    std::free(list);
  }
  list = nullptr;
  num = 0;
}

// Fields may still be null when a line failed half way; free accepts that. Clearing the entry
// keeps a later release from freeing the same strings again.
void free_fs_entry(fs_mp_info &entry) {
  std::free(entry.partition_name);
  std::free(entry.fs_mount_point);
  std::free(entry.fs_mount_type);
  entry = {};
}

void free_fs_list(fs_mp_info *&list, int32_t &num) {
  if (list != nullptr && !is_default(list)) {
    for (int32_t i = 0; i < num; ++i) free_fs_entry(list[i]);
    std::free(list);
  }
  list = nullptr;
  num = 0;
}

// Also works on a partly built record, since each count covers just the entries that need
// releasing. The record itself stays with the caller.
void free_lists(cfg_info *cfg) {
  free_partition_list(cfg->recovery_upgrade_info_list, cfg->recovery_num);
  free_partition_list(cfg->system_upgrade_info_list, cfg->system_num);
  free_fs_list(cfg->fs_mp_info_list, cfg->fs_num);
}

// A count line; -1 when it is refused (above 50, or negative compared unsigned).
int read_count(LineReader &lines, const char *log_fmt, const char *fail_msg) {
  char line[kLineBytes];
  if (!lines.next(line)) return -1;
  int count = to_int(line);
  fota_log_as(kFromDelta, log_fmt, line, count);
  // As unsigned, -1 becomes a huge value, so one comparison refuses both ends: 0 to 50 pass, 51
  // and -1 do not.
  if (static_cast<unsigned>(count) > kMaxConfigEntries) {
    fota_log_as(kFromDelta, "%s", fail_msg);
    return -1;
  }
  return count;
}

// Allocates and parses one partition list; num counts the entries whose name
// has been taken, so that a failure releases exactly those.
bool read_partition_list(LineReader &lines, int count, upgrade_info *&list, int32_t &num, const char *malloc_msg) {
  // No allocation for an empty list: calloc of zero entries may return null, which would look like
  // a lack of memory. The list stays null with count 0.
  if (count == 0) return true;
  // Zeroed memory gives untouched entries a null name, which can be released like a set one.
  list = static_cast<upgrade_info *>(std::calloc(count, sizeof(upgrade_info)));
  if (list == nullptr) {
    fota_log_as(kFromDelta, "%s", malloc_msg);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    char line[kLineBytes];
    if (!lines.next(line)) return false;
    int ret = parser_config_line_partition_info(line, &list[i]);
    // Counted before the result is looked at: for the line "boot" the parser has already stored
    // the name when it misses the type, and free_lists must reach it.
    num = i + 1;
    if (ret != 0) {
      fota_log_as(kFromDelta, "Parser Line fail, line:%s\n", line);
      return false;
    }
  }
  return true;
}

bool read_fs_list(LineReader &lines, int count, cfg_info *cfg) {
  if (count == 0) return true;
  cfg->fs_mp_info_list = static_cast<fs_mp_info *>(std::calloc(count, sizeof(fs_mp_info)));
  if (cfg->fs_mp_info_list == nullptr) {
    fota_log_as(kFromDelta, "get_partition_upgrade_info_from_extra_content: malloc cfg_info->fs_mp_info_list failed\n\n");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    char line[kLineBytes];
    if (!lines.next(line)) return false;
    if (parser_config_line_fs_mount_info(line, &cfg->fs_mp_info_list[i]) != 0) {
      // fs_num does not include this entry yet, so free_lists would miss it. "cpfs,/cache/cpfs"
      // leaves two copied strings here before the third field is found missing.
      free_fs_entry(cfg->fs_mp_info_list[i]);
      fota_log_as(kFromDelta, "Parser Line fail, line:%s\n", line);
      return false;
    }
    cfg->fs_num = i + 1;
  }
  return true;
}

int init_partition_config_info_from_delta(cfg_info *cfg) {
  data_buffer text{};
  if (get_decompressed_extra_data_by_name(kPartitionUpgradeInfoSection, &text) != 0) {
    fota_log("Get partition config info file info fail!\n");
    return -1;
  }
  int ret = parse_partition_config_text(reinterpret_cast<const char *>(text.data), text.len, cfg);
  // The lists hold copies of the fields, so the text can go whether parsing succeeded or not.
  free_data_buffer(&text);
  return ret;
}

// For "%s" arguments, where a null pointer would be undefined.
const char *or_null_text(const char *s) { return s != nullptr ? s : "(null)"; }

}  // namespace

int parse_partition_config_text(const char *text, uint32_t len, cfg_info *cfg) {
  // A null text is read as an empty one: all three counts are 0 and the result is success with
  // empty lists, not a failure.
  LineReader lines(text, text == nullptr ? 0 : len);
  bool ok = false;
  // Runs once; each break leads to the common release below. The three parts share one reader, so
  // they must be read in the order of the text: a count says how many lines to take before the
  // next count.
  do {
    int recovery = read_count(lines, "extra_line:%s, recovery_partition_num:%d\n",
                              "get_partition_upgrade_info_from_extra_content: recovery_num failed\n\n");
    if (recovery < 0 ||
        !read_partition_list(lines, recovery, cfg->recovery_upgrade_info_list, cfg->recovery_num,
                             "get_partition_upgrade_info_from_extra_content: malloc "
                             "cfg_info->recovery_upgrade_info_list failed\n\n"))
      break;
    int system = read_count(lines, "extra_line:%s, cfg_info->system_num:%d\n",
                            "get_partition_upgrade_info_from_extra_content: recovery_num failed\n\n");
    if (system < 0 ||
        !read_partition_list(lines, system, cfg->system_upgrade_info_list, cfg->system_num,
                             "get_partition_upgrade_info_from_extra_content: malloc "
                             "cfg_info->system_upgrade_info_list failed\n\n"))
      break;
    int fs = read_count(lines, "extra_line:%s, cfg_info->fs_num:%d\n",
                        "get_partition_upgrade_info_from_extra_content: fs_num failed\n\n");
    if (fs < 0 || !read_fs_list(lines, fs, cfg)) break;
    ok = true;
  } while (false);
  if (ok) return 0;
  free_lists(cfg);
  return -1;
}

// Fields after the type are ignored. On -1 the name may already be set, and releasing it is left
// to the caller.
int parser_config_line_partition_info(const char *line, upgrade_info *info) {
  fota_log("extra_line:%s\n", line);
  Fields fields(line);
  const char *name = fields.next();
  if (name == nullptr) {
    fota_log("Find split fail!\n");
    return -1;
  }
  info->partition_name = dup_field(__func__, name);
  if (info->partition_name == nullptr) return -1;
  const char *type = fields.next();
  if (type == nullptr) {
    fota_log("Find upgrade_type fail!\n\n");
    return -1;
  }
  info->upgrade_type = to_int(type);
  fota_log("partition_name:%s, upgrade_type:%d\n", info->partition_name, info->upgrade_type);
  return 0;
}

int parser_config_line_fs_mount_info(const char *line, fs_mp_info *info) {
  fota_log("extra_line:%s\n", line);
  Fields fields(line);
  // In the order of the fields on the line. Each copy is stored as soon as it is made, so after -1
  // the caller finds the earlier ones in info and has to release them.
  char **targets[] = {&info->partition_name, &info->fs_mount_point, &info->fs_mount_type};
  for (char **target : targets) {
    const char *field = fields.next();
    if (field == nullptr) {
      fota_log("Find split fail!\n");
      return -1;
    }
    *target = dup_field(__func__, field);
    if (*target == nullptr) return -1;
  }
  fota_log("mount info: partition_name:%s, fs_mount_point:%s, fs_mount_type:%s\n", info->partition_name,
           info->fs_mount_point, info->fs_mount_type);
  return 0;
}

// Needs the package opened beforehand. Each return of -1 comes before the swap at the end, so an
// earlier configuration then stays in force.
int init_partition_config_info() {
  delta_info *delta = get_delta_info();
  if (delta == nullptr || delta->head == nullptr || delta->head->extra_num == 0) {
    fota_log("There is no extra info\n");
    return -1;
  }
  // Zeroed, because the parser needs three null lists with count 0 to start from.
  cfg_info *cfg = static_cast<cfg_info *>(std::calloc(1, sizeof(cfg_info)));
  if (cfg == nullptr) {
    fota_log("Malloc for partition config info point fail!\n");
    return -1;
  }
  if (init_partition_config_info_from_delta(cfg) == 0) {
    fota_log("Init partition config info from delta success!\n");
  } else if (package_payload_refused()) {
    // The lists are not the signed ones: the built-in lists are no stand-in.
    fota_log("Get partition config info from delta fail!, the signed lists are not there\n");
    free_lists(cfg);
    std::free(cfg);
    return -1;
  } else {
    fota_log("Get partition config info from delta fail!, begin to get default info!\n");
    // A failed parse has released its lists, so all three are null here and the defaults come as a
    // set. With "1\nboot,1\n0\n51\n" the bad third count also discards the parsed "boot".
    if (cfg->recovery_upgrade_info_list == nullptr) {
      cfg->recovery_upgrade_info_list = kDefaultRecovery;
      cfg->recovery_num = std::size(kDefaultRecovery);
    }
    if (cfg->system_upgrade_info_list == nullptr) {
      cfg->system_upgrade_info_list = kDefaultSystem;
      cfg->system_num = std::size(kDefaultSystem);
    }
    if (cfg->fs_mp_info_list == nullptr) {
      cfg->fs_mp_info_list = kDefaultFs;
      cfg->fs_num = std::size(kDefaultFs);
    }
    fota_log("Get default partition config info all success!\n");
  }
  // The old record goes only now that its successor is ready.
  if (g_cfg_info != nullptr) deinit_partition_config_info(nullptr);
  g_cfg_info = cfg;
  show_config_info();
  fota_log("Get partition config info success!\n");
  return 0;
}

// A record passed in must come from the heap, since it is freed together with its lists.
int deinit_partition_config_info(cfg_info *cfg) {
  cfg_info *target = cfg != nullptr ? cfg : g_cfg_info;
  if (target == nullptr) {
    fota_log("Input cfg_info  is null point!\n");
    return 0;
  }
  free_lists(target);
  std::free(target);
  // Without this the lookups would read freed memory after the current record was passed in
  // explicitly.
  if (target == g_cfg_info) g_cfg_info = nullptr;
  return 0;
}

void show_config_info() {
  const cfg_info *cfg = g_cfg_info;
  if (cfg == nullptr) return;
  fota_log("-------------------------------------\n");
  for (int32_t i = 0; i < cfg->recovery_num; ++i)
    fota_log("recovery: %d: %s:%d\n", i, cfg->recovery_upgrade_info_list[i].partition_name,
             cfg->recovery_upgrade_info_list[i].upgrade_type);
  for (int32_t i = 0; i < cfg->system_num; ++i)
    fota_log("system  : %d: %s:%d\n", i, cfg->system_upgrade_info_list[i].partition_name,
             cfg->system_upgrade_info_list[i].upgrade_type);
  for (int32_t i = 0; i < cfg->fs_num; ++i) {
    const fs_mp_info &e = cfg->fs_mp_info_list[i];
    fota_log("fs\t\t : %d: %s: %s: %s\n", i, e.partition_name, e.fs_mount_point, or_null_text(e.fs_mount_type));
  }
  fota_log("-------------------------------------\n\n");
}

cfg_info *get_partition_config_info() { return g_cfg_info; }

// A listed partition whose type is 0, as the line "boot,x" gives, also returns 0; only the log
// message tells it from an unlisted one.
int get_partition_type(const char *name) {
  const cfg_info *cfg = g_cfg_info;
  if (cfg != nullptr && name != nullptr) {
    for (int32_t i = 0; i < cfg->recovery_num; ++i)
      if (std::strcmp(cfg->recovery_upgrade_info_list[i].partition_name, name) == 0)
        return cfg->recovery_upgrade_info_list[i].upgrade_type;
    for (int32_t i = 0; i < cfg->system_num; ++i)
      if (std::strcmp(cfg->system_upgrade_info_list[i].partition_name, name) == 0)
        return cfg->system_upgrade_info_list[i].upgrade_type;
  }
  fota_log("There is no partition [%s] in upgrade config info\n", or_null_text(name));
  return 0;
}

const char *get_fs_mount_point(const char *name) {
  const cfg_info *cfg = g_cfg_info;
  if (cfg == nullptr || name == nullptr) return nullptr;
  for (int32_t i = 0; i < cfg->fs_num; ++i) {
    const char *entry = cfg->fs_mp_info_list[i].partition_name;
    // Compares only as many characters as the entry's name has, so "userdata" matches "userdata2".
    // The first match wins: if "user" stood before "userdata", it would take both names.
    if (std::strncmp(entry, name, std::strlen(entry)) == 0) return cfg->fs_mp_info_list[i].fs_mount_point;
  }
  return nullptr;
}

// Null has two meanings: no entry has this name, or the entry is a built-in one, which carries no
// type.
const char *get_fs_mount_type(const char *name) {
  const cfg_info *cfg = g_cfg_info;
  if (cfg == nullptr || name == nullptr) return nullptr;
  for (int32_t i = 0; i < cfg->fs_num; ++i)
    if (std::strcmp(cfg->fs_mp_info_list[i].partition_name, name) == 0) return cfg->fs_mp_info_list[i].fs_mount_type;
  return nullptr;
}
