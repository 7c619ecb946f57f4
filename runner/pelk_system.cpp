/*
 * Splits a command line in place, forks, executes the program directly and turns its wait status
 * into one int. The output-reading function builds on that: it touches the caller's buffer only
 * after the program has exited with 0.
 */
#include "runner/pelk_system.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/unique_fd.h"

namespace {

using Fd = UniqueFd;

}  // namespace

int pelk_system(const char *cmd) {
  if (cmd == nullptr) return -1;
  if (std::strlen(cmd) >= static_cast<size_t>(kPelkCmdMaxBytes)) {
    std::printf("ERROR:length of cmd should be less than %d\n", kPelkCmdMaxBytes);
    return -1;
  }

  std::array<char, kPelkCmdMaxBytes> line{};
  std::snprintf(line.data(), line.size(), "%s", cmd);
  if (line[0] == '\0') return -1;

  std::array<char *, kPelkCmdMaxArgs + 1> argv{};
  int argc = 0;
  char *save = nullptr;
  // strtok_r writes terminators into line and argv points into it, so line must outlive the execve
  // call. Runs of spaces yield no empty arguments.
  for (char *tok = strtok_r(line.data(), " ", &save); tok != nullptr;
       tok = strtok_r(nullptr, " ", &save)) {
    // Checked before storing: a 21st word is refused, so argv[20] stays null, the end mark execve
    // needs.
    if (argc == kPelkCmdMaxArgs) {
      std::printf("ERROR:number of execve cmd argv should be less than %d\n", kPelkCmdMaxArgs + 1);
      return -1;
    }
    argv[argc++] = tok;
  }
  // A line of blanks only has no program to run.
  if (argc == 0) return -1;

  // The child's messages and ours share the console; keep them in order.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    char *const envp[] = {nullptr};
    execve(argv[0], argv.data(), envp);
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(127);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int pelk_system_outdata(const char *cmd, const char *out_path, char *buf, size_t len) {
  int ret = pelk_system(cmd);
  if (ret != 0) return ret;

  if (buf == nullptr || out_path == nullptr) return -1;
  std::memset(buf, 0, len);
  Fd fd(::open(out_path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;

  size_t got = 0;
  // read may deliver less than asked. A file of len bytes or more fills buf with no terminating
  // zero.
  while (got < len) {
    ssize_t n = ::read(fd.get(), buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got > 0 ? 0 : -1;
}
