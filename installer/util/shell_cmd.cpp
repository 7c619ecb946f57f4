#include "installer/util/shell_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"
#include "runner/pelk_system.h"

namespace {

constexpr int kPathBytes = 256;
constexpr int kRunnerLineBytes = 512;
constexpr int kCaptureBytes = 512;
constexpr int kCommandBytes = 1024;

// Formats the runner's line that starts the shell on the script; -1 when the
// root path is not available.
int shell_line(const char *op, const char *script, char *line, size_t size) {
  char root[kPathBytes] = {};
  if (get_root_path(root, sizeof root) < 0) {
    fota_log_as(op, "get root path fail\n");
    return -1;
  }
  // The result always fits the callers' 512 bytes: at most 255 for the root, 8 for "/bin/sh " and
  // 24 for the fixed script path and blank make 287.
  std::snprintf(line, size, "%s/bin/sh %s ", root, script);
  fota_log_as(op, "cmd is:%s\n", line);
  return 0;
}

// A command that does not fit its buffer is refused rather than cut: a cut
// script runs something else (one that lost its output redirection leaves the
// previous output to be read back as this command's).
bool fits(const char *op, int n, size_t size) {
  // snprintf returns the length the full text needs without its terminator, so n equal to size
  // already means a lost character: 1023 is the longest text for 1024 bytes.
  if (n >= 0 && static_cast<size_t>(n) < size) return true;
  fota_log_as(op, "command too long (%d bytes), not run\n", n);
  return false;
}

}  // namespace

std::string shell_word(std::string_view path) {
  // Inside single quotes the shell interprets nothing but the closing quote, so that is the only
  // character to treat: it's becomes 'it'\''s'. An empty path becomes '', which still counts as an
  // argument.
  std::string word = "'";
  if (!path.empty() && path.front() == '-') word += "./";
  for (char c : path) {
    if (c == '\'')
      word += "'\\''";  // close, escaped quote, reopen
    else
      word += c;
  }
  word += '\'';
  return word;
}

void get_tmp_sh_path(char *buf) {
  std::snprintf(buf, kPathBytes, "%s/%s", kShellScriptDir, "tmp.sh");
  fota_log("sh file:%s\n", buf);
}

void get_tmp_sh_out_path(char *buf) {
  std::snprintf(buf, kPathBytes, "%s/%s", kShellScriptDir, "tmp.txt");
  fota_log("sh out file:%s\n", buf);
}

int write_sh_file(const char *text) {
  char path[kPathBytes] = {};
  get_tmp_sh_path(path);
  if (text == nullptr) text = "";
  // The device library's O_SYNC (0x1000) is what Linux calls O_DSYNC.
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    fota_log("open file fail [%s]\n\n", path);
    return -1;
  }
  // A cut script runs something else (its redirection lost, say): a short
  // write (a full /cache) fails like any other.
  const size_t len = std::strlen(text);
  size_t put = 0;
  while (put < len) {
    ssize_t n = write(fd, text + put, len - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  if (put < len) {
    fota_log("write fail ,file path:%s \n\n", path);
    close(fd);
    return -1;
  }
  fota_log("write counts: %d\n\n", static_cast<int>(put));
  if (close(fd) != 0) {
    fota_log("close file fail [%s]\n\n", path);
    return -1;
  }
  return 0;
}

int exec_and_get_out(const char *cmd, char *out, uint32_t size) {
  char out_path[kPathBytes] = {};
  char script[kPathBytes] = {};
  get_tmp_sh_out_path(out_path);
  get_tmp_sh_path(script);

  char text[kShellScriptBytes];
  if (cmd == nullptr ||
      !fits(__func__, std::snprintf(text, sizeof text, "#!/bin/sh\n%s >%s", cmd, out_path), sizeof text) ||
      write_sh_file(text) != 0) {
    fota_log("write command to file fail\n");
    return -1;
  }

  char line[kRunnerLineBytes];
  if (shell_line(__func__, script, line, sizeof line) < 0) return -1;
  // What the last command left there must never answer for this one.
  if (unlink(out_path) != 0 && errno != ENOENT) {
    fota_log("remove old output fail, out_path:%s, error:%s\n", out_path, std::strerror(errno));
    return -1;
  }

  char captured[kCaptureBytes] = {};
  int status = pelk_system_outdata(line, out_path, captured, kCaptureBytes - 1);
  if (status < 0) {
    fota_log("pelk_system_outdata fail, cmd:%s; out_path:%s!\n\n", line, out_path);
    return status;
  }
  if (out != nullptr) std::strncpy(out, captured, size);
  return status;
}

int exec_cmd_through_sh(const char *cmd) {
  char script[kPathBytes] = {};
  get_tmp_sh_path(script);
  char text[kShellScriptBytes];
  if (cmd == nullptr || !fits(__func__, std::snprintf(text, sizeof text, "#!/bin/sh\n%s", cmd), sizeof text) ||
      write_sh_file(text) != 0) {
    fota_log("write command to file fail\n");
    return -1;
  }

  char line[kRunnerLineBytes];
  if (shell_line(__func__, script, line, sizeof line) < 0) return -1;

  int ret = check_command_status(pelk_system(line));
  fota_log("execute cmd :%s\n", line);
  if (ret == 0) return 0;
  fota_log("execute cmd fail:%s\n", line);
  return -1;
}

int unzip_file_to_directory(int type, const char *zip, const char *dest) {
  std::printf("-----------------------------------------------\n");
  if (zip == nullptr || dest == nullptr) return -1;
  if (access(zip, F_OK) != 0) fota_log("zip file is not exist! %s\n", zip);

  char root[kPathBytes] = {};
  if (get_root_path(root, sizeof root) < 0) return -1;

  // Create every folder of the destination; a "/" is added so that the last
  // component is created too.
  char chain[kPathBytes] = {};
  std::strncpy(chain, dest, kPathBytes - 1);
  size_t dest_len = std::strlen(dest);
  if (dest_len < kPathBytes - 1) chain[dest_len] = '/';
  // Starts at 1 to pass over the leading slash of an absolute path. For "/a/b" the chain is
  // "/a/b/": the slash at 2 is cut to test or create "/a", then put back, and the added one at 4
  // does the same for "/a/b".
  for (size_t i = 1; i <= dest_len && i < kPathBytes; ++i) {
    if (chain[i] != '/') continue;
    chain[i] = '\0';
    if (access(chain, F_OK) != 0 && mkdir(chain, 0755) != 0) {
      fota_log("mkdir error:%s\n", dest);
      return -1;
    }
    chain[i] = '/';
  }
  if (access(dest, F_OK) != 0) fota_log("create %s fail!\n", dest);

  // Checked after the folders are made, so an unknown type fails but leaves the destination chain
  // in place.
  if (type != kCompressZipFs && type != kCompressZipFile) {
    fota_log("undefine compress file type:%d\n", type);
    return -1;
  }
  char cmd[kCommandBytes];
  std::string zip_word = shell_word(zip);
  std::string dest_word = shell_word(dest);
  if (!fits(__func__, std::snprintf(cmd, sizeof cmd, "unzip -o -q %s -d %s", zip_word.c_str(), dest_word.c_str()),
            sizeof cmd))
    return -1;
  if (exec_cmd_through_sh(cmd) >= 0) return 0;
  fota_log("execute cmd fail:%s\n", cmd);
  return -1;
}

int get_directory_file_name(const char *dir, char *out, uint32_t size) {
  if (dir == nullptr) return -1;
  char cmd[kCommandBytes];
  std::string dir_word = shell_word(dir);
  if (!fits(__func__, std::snprintf(cmd, sizeof cmd, "ls %s", dir_word.c_str()), sizeof cmd)) return -1;
  char listing[kCaptureBytes] = {};
  // An empty folder makes ls print nothing, which comes back as -1, so callers cannot tell it from
  // a failed listing. Names beyond the 511 captured bytes are not returned.
  int status = exec_and_get_out(cmd, listing, sizeof listing);
  if (status < 0) {
    fota_log("pelk_system_outdata fail!\n\n");
    return status;
  }
  if (out != nullptr) std::strncpy(out, listing, size);
  return status;
}
