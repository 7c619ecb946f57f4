// Log facility of fota_ulo: every message goes to the console and is appended
// to a log file that survives the reboots between update passes.
//
// Console copy: "[<sec>:<usec>][fota_ulo] [<operation>-<line>]: <message>", never cut.
// File copy:    the same text cut to 509 characters, written as "%s \n ", flushed
//               (not synced). The file rotates into "<path>_bak" once it reaches
//               524288 bytes, counting the size it already had when opened.
#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <string>

inline constexpr const char *kFotaLogPath = "/cache/kovo_fota/ulo.log";
inline constexpr long kFotaLogRotateBytes = 524288;
inline constexpr int kFotaLogLineBytes = 512;  // file copy buffer
inline constexpr int kFotaLogLineLimit = 510;  // formatting limit, terminator included

// The appender behind log_append: one lazily opened stream and the byte count of
// the file it writes; another path closes it and opens that one. The process
// uses one instance; tests may make their own.
class LogAppender {
 public:
  LogAppender() = default;
  LogAppender(const LogAppender &) = delete;
  LogAppender &operator=(const LogAppender &) = delete;
  ~LogAppender();

  // Appends one record. Returns the byte count after the write, or the result of
  // closing/renaming when it rotated, or -1 when the file could not be written.
  int append(const char *path, const char *text);
  long count() const { return count_; }

 private:
  std::FILE *stream_ = nullptr;
  std::string path_;  // of the open stream
  long count_ = 0;
};

// "%ld:%06ld" of gettimeofday, in a buffer owned by the facility (overwritten by each call).
const char *log_time_stamp();
// The same text for a given time, into out.
void format_log_time_stamp(char *out, size_t size, const struct timeval &tv);
int log_append(const char *path, const char *text);
// The file the messages are appended to: kFotaLogPath unless set; null keeps
// them on the console only (host tools that run the installer's code). Host
// tests point it at their temporary folder. The path is not copied.
void fota_log_to_file(const char *path);

// Writes one message under an operation name and source line.
void fota_log_message(const char *name, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void fota_log_vmessage(const char *name, int line, const char *fmt, va_list ap);

// printf-style entry for code that builds its own lead-in; logged as "%s\n" under "PELK_Log".
int PELK_Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// fota_log(fmt, ...) logs under the calling function's name; fota_log_as names the
// operation explicitly where a message belongs to another operation than its function.
#define fota_log(fmt, ...) fota_log_message(__func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define fota_log_as(name, fmt, ...) fota_log_message(name, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
