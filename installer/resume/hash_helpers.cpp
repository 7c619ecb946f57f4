/*
 * Computes digests by running an external sum program on a file and taking the hex text from the
 * start of its output. Memory, descriptor ranges and partitions are first copied into the one
 * temporary file at kHashTempPath and then take the same path as a named file. Digests travel as
 * 2n hex characters or as n raw bytes, with converters between the two. The functions look up the
 * open package's hash type again in each call, so it must stay the same from computing to
 * comparing. Two hashings must not overlap, because they would overwrite each other's temporary
 * file.
 */
#include "installer/resume/hash_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "devices/mtd_partition.h"
#include "installer/package/delta_format.h"
#include "installer/package/delta_package.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"
#include "installer/util/pelk_file.h"
#include "installer/util/shell_cmd.h"

namespace {

constexpr size_t kCommandBytes = 1024;
constexpr size_t kOutputBytes = 1024;

struct HashTool {
  char type;
  const char *program;
};
constexpr HashTool kHashTools[] = {
    {kHashTypeMd5, "md5sum"},
    {kHashTypeSha256, "sha256sum"},
    {kHashTypeSha512, "sha512sum"},
};

// The table needs a row for each type to which hash_type_length gives a nonzero length, because
// get_file_hash_from_path builds a string from the result without testing it for null.
const char *hash_program(char type) {
  for (const HashTool &tool : kHashTools)
    if (tool.type == type) return tool.program;
  return nullptr;
}

// n of the open package's hash type, or 0 after "Wrong hash type" under op.
int hash_n(const char *op) {
  char type = get_hash_type();
  int n = hash_type_length(type);
  if (n == 0) fota_log_as(op, "Wrong hash type:%c\n", type);
  return n;
}

// Copies of data being hashed may be firmware or secrets: wipe before release.
struct WipedFree {
  // The length asked for, not the length allocated: an empty buffer owns one byte but wipes none.
  size_t len;
  void operator()(unsigned char *p) const {
    if (p == nullptr) return;
    explicit_bzero(p, len);
    std::free(p);
  }
};
using WipedBuffer = std::unique_ptr<unsigned char, WipedFree>;

WipedBuffer wiped_alloc(size_t len) {
  // malloc(0) may give null; one byte keeps "empty" distinct from "no memory".
  return WipedBuffer(static_cast<unsigned char *>(std::malloc(len == 0 ? 1 : len)), WipedFree{len});
}

// write may take only part of the data, so the loop moves on by what was accepted: if 4 of 10
// bytes go out, the next call offers the other 6. An interrupted call is repeated, while a return
// of 0 counts as failure so that the loop cannot spin.
bool write_all(int fd, const unsigned char *p, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Copies the first len bytes of the opened partition into the temporary file.
int copy_partition_to_temp_file(partition_update_info *info, uint32_t len) {
  constexpr const char *op = "get_fw_partition_hash";
  uint32_t block = info->block_size;
  // With a block size of 0 the copy loop would never advance. For len 0 it does not run at all,
  // and the temporary file just ends up empty.
  if (block == 0 && len > 0) {
    fota_log_as(op, "Invalid block size:%u\n", block);
    return -1;
  }
  WipedBuffer buf = wiped_alloc(block);
  if (!buf) {
    fota_log_as(op, "malloc failed!\n");
    return -1;
  }
  UniqueFd out(::open(kHashTempPath, O_RDWR | O_CREAT | O_TRUNC | O_SYNC, 0777));
  if (out.get() < 0) {
    fota_log_as(op, "Open file fail, error:%s, file path:%s\n", std::strerror(errno), kHashTempPath);
    return -1;
  }
  // Whole blocks are read until the last, which is cut to what remains: len 10000 with blocks of
  // 4096 gives chunks of 4096, 4096 and 1808. The buffer holds one block, so no chunk may exceed
  // it.
  for (uint32_t offset = 0; offset < len; offset += block) {
    uint32_t chunk = len - offset < block ? len - offset : block;
    if (PELK_ReadBlock(info, buf.get(), offset, chunk) != 0) {
      fota_log_as(op, "Get file content failed, error :%s!\n", std::strerror(errno));
      return -1;
    }
    if (!write_all(out.get(), buf.get(), chunk)) {
      fota_log_as(op, "Write data to file fail, error:%s, file path:%s\n", std::strerror(errno), kHashTempPath);
      return -1;
    }
  }
  if (::fsync(out.get()) != 0) {
    fota_log_as(op, "Sync Failed:%s, file path:%s\n", std::strerror(errno), kHashTempPath);
    return -1;
  }
  out.close();
  return 0;
}

}  // namespace

// Writes exactly 2n characters to out and no terminator, so callers that print or compare the text
// as a string pass a zeroed buffer. On failure out is left untouched.
int get_file_hash_from_path(const char *path, char *out, uint32_t out_size) {
  int n = hash_n(__func__);
  if (n == 0) return -1;
  const char *program = hash_program(get_hash_type());
  if (path == nullptr || out == nullptr) return -1;
  // The path goes to the shell as one quoted word: no character of it can end
  // the word or start a substitution.
  std::string command = std::string(program) + " " + shell_word(path);
  // The limit leaves room for a terminating null, so 1023 characters is the longest command
  // accepted, quoting included.
  if (command.size() >= kCommandBytes) {
    fota_log("execute_cmd fail for hash!\n\n");
    return -1;
  }
  char output[kOutputBytes] = {};
  if (exec_and_get_out(command.c_str(), output, sizeof output) < 0) {
    fota_log("execute_cmd fail for hash!\n\n");
    return -1;
  }
  // The sum tools print the digest first and the file name after it, so the first 2n characters
  // are the whole digest. For MD5, n is 16 and out needs at least 32 bytes.
  if (out_size < static_cast<uint32_t>(2 * n)) {
    fota_log("Not enough len[%d] for hash!\n\n", static_cast<int>(out_size));
    return -1;
  }
  // A tool that failed (missing file) printed nothing: the digest is then all
  // zero bytes and matches nothing.
  std::memcpy(out, output, 2 * n);
  return 0;
}

// out must have room for 2n characters; the size passed on is assumed, not measured.
int get_file_hash_2n(const char *path, char *out) {
  int n = hash_n(__func__);
  if (n == 0) return -1;
  return get_file_hash_from_path(path, out, 2 * n) == 0 ? 0 : -1;
}

// The bytes stay in the temporary file after the call, and get_buffer_prefix_hashes_n builds on
// that. A null out is allowed and drops the digest.
int get_data_hash_2n(const void *bytes, uint32_t len, char *out) {
  if (save_data_to_file(kHashTempPath, bytes, len) != 0) return -1;
  int n = hash_n(__func__);
  if (n == 0) return -1;
  char text[kHashTextBytes] = {};
  if (get_file_hash_from_path(kHashTempPath, text, sizeof text) != 0) return -1;
  if (out != nullptr) std::memcpy(out, text, 2 * n);
  return 0;
}

// Hashes len bytes from offset, where a len of 0 stands for the length of the whole file. Each
// failed step breaks out of the one-pass loop to the shared failure message, and the buffer is
// wiped on the way out.
int get_file_hash_n_from_fd(int fd, int32_t offset, uint32_t len, unsigned char *out) {
  constexpr const char *copy_op = "invert_fd_data_to_file_for_hash";
  bool saved = false;
  do {
    if (len == 0) {
      int whole = get_file_length_from_fd(fd);
      if (whole < 0) break;
      len = static_cast<uint32_t>(whole);
    }
    // PELK_ReadFile is given the length as a signed 32-bit value, and anything larger would turn
    // negative in the cast.
    if (len > static_cast<uint32_t>(INT32_MAX)) break;
    WipedBuffer copy = wiped_alloc(len);
    if (!copy) {
      fota_log_as(copy_op, "malloc src_file_data failed\n");
      break;
    }
    int32_t got = PELK_ReadFile(nullptr, fd, offset, copy.get(), static_cast<int32_t>(len));
    if (got < 0) {
      fota_log_as(copy_op, "read src_file_data failed\n");
      break;
    }
    // A stretch that runs into the end of the file is hashed as far as it goes,
    // never with the unread rest of the buffer.
    if (save_data_to_file(kHashTempPath, copy.get(), static_cast<uint32_t>(got)) != 0) {
      fota_log_as(copy_op, "save data to file error!\n");
      break;
    }
    saved = true;
  } while (false);
  if (!saved) {
    fota_log("Save data to temp file fail!\n");
    return -1;
  }
  int n = hash_n(__func__);
  if (n == 0) return -1;
  char text[kHashTextBytes] = {};
  if (get_file_hash_from_path(kHashTempPath, text, sizeof text) != 0) return -1;
  return invert_hash_2n_to_n(out, text);
}

int get_partition_hash(const char *name, uint32_t len, unsigned char *out) {
  partition_update_info info{};
  // Zero initialisation would leave 0 here, which is a valid descriptor, and the failure path
  // below would then close it. With -1 it closes only what the lookup really opened.
  info.fd = -1;
  if (get_mtd_partition_update_info(name, &info) != 0) {
    fota_log("Get partition [%s] mtd info fail!\n", name);
    if (info.fd >= 0) ::close(info.fd);
    return -1;
  }
  // From here on the descriptor is owned and gets closed on every return.
  UniqueFd device(info.fd);
  fota_log("call get_fw_partition_hash\n");
  int result = -1;
  if (copy_partition_to_temp_file(&info, len) == 0) {
    int n = hash_n("get_fw_partition_hash");
    char text[kHashTextBytes - 1] = {};
    if (n != 0 && get_file_hash_from_path(kHashTempPath, text, sizeof text) == 0)
      result = invert_hash_2n_to_n(out, text);
  }
  if (result != 0) fota_log("Get partition [%s] hash fail!\n", name);
  return result;
}

// Each snprintf writes two digits and a null that the next pair overwrites, so out needs 2n + 1
// bytes. Digits are lower case, matching the output of the sum tools.
int invert_hash_n_to_2n(const unsigned char *bytes, char *out) {
  int n = hash_n(__func__);
  if (n == 0) return -1;
  for (int i = 0; i < n; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
  return 0;
}

// 255 marks an invalid character, as real digits give 0 to 15.
unsigned char char_to_int(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  fota_log("Invalid c:%c\n", c);
  return 255;
}

// Each pair of digits makes one byte: "a7" gives 10 * 16 + 7 = 167. Invalid characters do not stop
// the conversion or change the result code: two of them give 255 * 16 + 255 = 4335, which modulo
// 256 is 239.
int invert_hash_2n_to_n(unsigned char *out, const char *text) {
  int n = hash_n(__func__);
  if (n == 0) return -1;
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>((char_to_int(text[2 * i]) * 16 + char_to_int(text[2 * i + 1])) % 256);
  return 0;
}

// The comparison is case-sensitive, so expected has to be lower-case hex; the same digest in
// capitals is reported as a mismatch.
int check_file_hash_2n(const char *path, const char *expected) {
  if (expected == nullptr) {
    fota_log("hash_comparison NULL!\n");
    return -1;
  }
  int n = hash_n(__func__);
  if (n == 0) return -1;
  char computed[kHashTextBytes] = {};
  if (get_file_hash_from_path(path, computed, sizeof computed) != 0) {
    fota_log("get file hash from path fail!\n");
    return -1;
  }
  if (std::strncmp(expected, computed, 2 * n) != 0) {
    fota_log("hash: expect != calc : %s != %s\n", expected, computed);
    return -1;
  }
  return 0;
}

// Takes the expected digest as text but hands back the raw form. out is optional and is written
// only after a match.
int check_buffer_hash_2n_for_str(const void *bytes, uint32_t len, const char *expected, unsigned char *out) {
  if (expected == nullptr) {
    fota_log("Input para invalid, null point\n");
    return -1;
  }
  int n = hash_n(__func__);
  if (n == 0) return -1;
  char computed[kHashTextBytes] = {};
  unsigned char raw[64] = {};
  get_data_hash_2n(bytes, len, computed);  // a failure leaves the text empty: no match
  invert_hash_2n_to_n(raw, computed);
  if (std::strncmp(expected, computed, 2 * n) != 0) {
    fota_log("hash: expect != calc : %s != %s\n", expected, computed);
    return -1;
  }
  if (out != nullptr) std::memcpy(out, raw, n);
  return 0;
}

int check_buffer_hash(const void *bytes, uint32_t len, const unsigned char *expected) {
  int n = hash_n(__func__);
  if (n == 0) return -1;
  if (expected == nullptr) return -1;
  char computed[kHashTextBytes] = {};
  if (get_data_hash_2n(bytes, len, computed) != 0) {
    fota_log("get data hash 2n fail!\n");
    return -1;
  }
  // The expected bytes are expanded to text by the same lower-case converter, so letter case
  // cannot cause a mismatch here.
  char expected_text[kHashTextBytes] = {};
  invert_hash_n_to_2n(expected, expected_text);
  if (std::memcmp(expected_text, computed, 2 * n) == 0) return 0;
  show_hash_hex(n, "input :", expected);
  fota_log("input :%s, count:%s\n", expected_text, computed);
  return -1;
}

int get_buffer_hash_n(const void *bytes, uint32_t len, unsigned char *out) {
  int n = hash_n(__func__);
  if (n == 0) return -1;
  char text[kHashTextBytes] = {};
  if (get_data_hash_2n(bytes, len, text) != 0) return -1;
  return invert_hash_2n_to_n(out, text);
}

// bytes must hold at least longer bytes. Hashing 100 and then 150 bytes writes the first 100 once
// and appends only the last 50, instead of writing 250.
int get_buffer_prefix_hashes_n(const void *bytes, uint32_t shorter, uint32_t longer, unsigned char *short_out,
                               unsigned char *long_out) {
  if (shorter > longer) return -1;
  int n = hash_n(__func__);
  if (n == 0) return -1;
  // The shorter hash must come first, because it leaves exactly that prefix in the temporary file
  // for the append below.
  if (get_buffer_hash_n(bytes, shorter, short_out) != 0) return -1;
  if (shorter == longer) {
    std::memcpy(long_out, short_out, static_cast<size_t>(n));
    return 0;
  }
  {
    // The file already holds the shorter prefix: only the rest is written.
    UniqueFd out(::open(kHashTempPath, O_WRONLY | O_APPEND | O_DSYNC | O_CLOEXEC));
    if (out.get() < 0 || !write_all(out.get(), static_cast<const unsigned char *>(bytes) + shorter, longer - shorter)) {
      fota_log("Write data to file fail, error:%s, file path:%s\n", std::strerror(errno), kHashTempPath);
      return -1;
    }
  }
  char text[kHashTextBytes] = {};
  if (get_file_hash_from_path(kHashTempPath, text, sizeof text) != 0) return -1;
  return invert_hash_2n_to_n(long_out, text);
}

int match_hash_n(const unsigned char *computed, const unsigned char *expected) {
  if (computed == nullptr || expected == nullptr) {
    fota_log("Input para invalid, null point\n");
    return -1;
  }
  int n = hash_n(__func__);
  if (n == 0) return -1;
  char computed_text[kHashTextBytes] = {};
  char expected_text[kHashTextBytes] = {};
  invert_hash_n_to_2n(computed, computed_text);
  invert_hash_n_to_2n(expected, expected_text);
  // The raw bytes decide the result; the two texts serve only the log lines.
  if (std::memcmp(computed, expected, n) != 0) {
    fota_log_as("compare_partition_hash_n", "hash: calc != comparison : %s != %s\n", computed_text, expected_text);
    return -1;
  }
  fota_log_as("compare_partition_hash_n", "hash: calc == comparison : %s == %s\n", computed_text, expected_text);
  return 0;
}

int compare_partition_hash_n(const char *name, uint32_t len, const unsigned char *expected) {
  if (expected == nullptr) {
    fota_log("Input para invalid, null point\n");
    return -1;
  }
  // Checked up front because get_partition_hash looks at the hash type only after it has copied
  // the partition.
  int n = hash_n(__func__);
  if (n == 0) return -1;
  unsigned char computed[65] = {};
  get_partition_hash(name, len, computed);  // a failure leaves zeros: no match
  return match_hash_n(computed, expected);
}

void print_hash(const char *label, const unsigned char *bytes, int len) {
  int n = hash_n(__func__);
  if (n == 0 || bytes == nullptr) return;
  // The cap keeps the text inside its buffer: SHA-512 has n = 64, so at most 128 bytes are shown
  // as 256 digits plus the null, which fills all 257. A longer len is cut without notice.
  int shown = len < 2 * n ? len : 2 * n;
  char text[257] = {};
  for (int i = 0; i < shown; ++i) std::snprintf(text + 2 * i, sizeof text - 2 * i, "%02x", bytes[i]);
  fota_log("%s:%s \n\n", label != nullptr ? label : "NULL", text);
}
