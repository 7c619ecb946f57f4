#include "installer/util/fota_log.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "common/device_log.h"

namespace {

constexpr const char *kPrefix = "[%s][fota_ulo] [%s-%d]: ";

LogAppender &process_appender() {
  static LogAppender appender;
  return appender;
}

}  // namespace

LogAppender::~LogAppender() {
  if (stream_ != nullptr) std::fclose(stream_);
}

int LogAppender::append(const char *path, const char *text) {
  if (path == nullptr || path[0] == '\0') {
    std::printf("filename is err.\n");
    return -1;
  }
  if (stream_ != nullptr && path_ != path) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (stream_ == nullptr) {
    stream_ = std::fopen(path, "a+");
    if (stream_ == nullptr) {
      std::printf("fopen %s failed \n", path);
      return -1;
    }
    path_ = path;
    std::fseek(stream_, 0, SEEK_END);
    count_ = std::ftell(stream_);
    if (count_ < 0) count_ = 0;
  }
  int written = std::fprintf(stream_, "%s \n ", text);
  // A full disk often shows only when the buffer is flushed; treat it the same.
  if (written < 0 || std::fflush(stream_) != 0) {
    int err = errno;
    std::printf("write failed  %d(%s)\n", err, std::strerror(err));
    std::fclose(stream_);
    stream_ = nullptr;
    count_ = 0;
    return -1;
  }
  count_ += written;
  if (count_ < kFotaLogRotateBytes) return static_cast<int>(count_);

  // The record that crossed the threshold stays whole in the old generation.
  int ret = std::fclose(stream_);
  stream_ = nullptr;
  count_ = 0;
  char bak[1024];
  std::snprintf(bak, sizeof bak, "%s_bak", path);
  if (std::rename(path, bak) != 0) {
    std::printf("rename file fail:%s!\n", path);
    ret = -1;
  }
  return ret;
}

void format_log_time_stamp(char *out, size_t size, const struct timeval &tv) {
  // The seconds as long long: past 2038 they no longer fit the device's long.
  std::snprintf(out, size, "%lld:%06ld", static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
}

const char *log_time_stamp() {
  static char stamp[64];
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  format_log_time_stamp(stamp, sizeof stamp, tv);
  return stamp;
}

int log_append(const char *path, const char *text) { return process_appender().append(path, text); }

static const char *g_log_path = kFotaLogPath;

void fota_log_to_file(const char *path) { g_log_path = path; }

void fota_log_vmessage(const char *name, int line, const char *fmt, va_list ap) {
  va_list file_ap;
  va_copy(file_ap, ap);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::printf(kPrefix, log_time_stamp(), name, line);
  std::vprintf(fmt, ap);
  // Child processes share the console; keep their lines in order with ours.
  std::fflush(stdout);

  char buf[kFotaLogLineBytes] = {};
  int n = std::snprintf(buf, kFotaLogLineLimit, kPrefix, log_time_stamp(), name, line);
  if (n >= 0 && n < kFotaLogLineLimit - 1)
    std::vsnprintf(buf + n, static_cast<size_t>(kFotaLogLineLimit - n), fmt, file_ap);
#pragma GCC diagnostic pop
  va_end(file_ap);
  if (g_log_path != nullptr) log_append(g_log_path, buf);
}

// The device layer's messages are the installer's too: the same console line,
// and its log file.
[[maybe_unused]] const bool g_device_messages_here = (set_device_log_sink(fota_log_vmessage), true);

void fota_log_message(const char *name, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fota_log_vmessage(name, line, fmt, ap);
  va_end(ap);
}

// Returns the length of the whole formatted text, even when only its first 1023 characters are
// logged.
int PELK_Log(const char *fmt, ...) {
  char buf[1024] = {};
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fota_log_as("PELK_Log", "%s\n", buf);
  return n;
}
