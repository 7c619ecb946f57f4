// The device's appliers report every step on standard output; the builder prints
// its own report there, so their output goes into a sink meanwhile. Files are
// diffed side by side: the first thread in turns standard output into the sink
// and the last one out turns it back (each thread saving and restoring it on
// its own would leave it pointing at another thread's sink).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace treediff {

class QuietStdout {
 public:
  QuietStdout() {
    std::lock_guard lock(mutex_);
    if (users_++ > 0) return;
    std::fflush(stdout);
    int sink = memfd_create("applier-output", MFD_CLOEXEC);
    if (sink < 0) return;
    saved_ = dup(STDOUT_FILENO);
    if (saved_ >= 0) dup2(sink, STDOUT_FILENO);
    close(sink);
  }
  ~QuietStdout() {
    std::lock_guard lock(mutex_);
    if (--users_ > 0 || saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline int saved_ = -1;  // the real standard output while any thread is quiet
};

}  // namespace treediff
