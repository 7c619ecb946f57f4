#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/device_log.h"

namespace testsupport {

RunResult run(const std::vector<std::string> &argv) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the child's original pipe ends at execv; the dup2 copies on 1 and 2 lack
  // the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execv(args[0], args.data());
    // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // While the parent held a write end, its reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buf[4096];
  // Both pipes are drained together, so a child that fills one cannot block while the parent waits
  // on the other.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors and clears their revents.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<uint8_t> firmware_image(size_t size, uint32_t seed) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; ++i) {
    // The seed advances at every offset, used or not, so a byte depends on seed and offset but not
    // on size.
    seed = seed * 1664525u + 1013904223u;
    // Offset 220 has remainder 9, so it holds 220 / 13 = 16; remainders 150 to 210 take the seed's
    // top byte.
    b[i] = static_cast<uint8_t>(i % 211 < 150 ? (i / 13) & 0xFF : seed >> 24);
  }
  return b;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto &c : b) c = static_cast<uint8_t>(rng());
  return b;
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::string s = read_file(path);
  return {s.begin(), s.end()};
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &content) {
  write_file(path, std::string(content.begin(), content.end()));
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fota_test.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports filesystem errors without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool is_time_stamp(const std::string &text) {
  // "12:345678" passes: colon at 2, size 9.
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos || text.size() != colon + 7) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != colon && (text[i] < '0' || text[i] > '9')) return false;
  return true;
}

size_t find_log_prefix(const std::string &text, const std::string &op) {
  const std::string middle = "][fota_ulo] [" + op + "-";
  for (size_t at = text.find(middle); at != std::string::npos; at = text.find(middle, at + 1)) {
    size_t open = text.rfind('[', at);
    if (open == std::string::npos || !is_time_stamp(text.substr(open + 1, at - open - 1))) continue;
    size_t line_at = at + middle.size();
    size_t close = text.find("]: ", line_at);
    // An empty line number is rejected here, as the digit loop would accept it.
    if (close == std::string::npos || close == line_at) continue;
    bool digits = true;
    for (size_t i = line_at; i < close; ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
    if (digits) return open;
  }
  return std::string::npos;
}

namespace {

// What the device layer logged while a watch was on, in the console line's form.
std::string &device_messages() {
  static std::string text;
  return text;
}

void catch_device_message(const char *name, int line, const char *fmt, va_list ap) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  char buf[1024];
  std::snprintf(buf, sizeof buf, "[%lld:%06ld][fota_ulo] [%s-%d]: ", static_cast<long long>(tv.tv_sec),
                static_cast<long>(tv.tv_usec), name, line);
  device_messages() += buf;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(buf, sizeof buf, fmt, ap);
#pragma GCC diagnostic pop
  device_messages() += buf;
}

}  // namespace

// path_ is declared before start_, so it is already set when the size is read.
LogWatch::LogWatch(std::string path) : path_(std::move(path)), start_(read_file(path_).size()) {}

LogWatch::LogWatch(DeviceLayer) : device_layer_(true), start_(device_messages().size()) {
  set_device_log_sink(catch_device_message);
}

LogWatch::~LogWatch() {
  if (device_layer_) set_device_log_sink(nullptr);
}

void LogWatch::restart() { start_ = device_layer_ ? device_messages().size() : read_file(path_).size(); }

std::string LogWatch::text() const {
  const std::string all = device_layer_ ? device_messages() : read_file(path_);
  return all.size() > start_ ? all.substr(start_) : std::string();
}

int LogWatch::count(const std::string &op, const std::string &msg) const {
  const std::string all = text();
  const std::string needle = "]: " + msg;
  // The trailing dash keeps "read" from matching "[read_all-12".
  const std::string lead = "[" + op + "-";
  int n = 0;
  for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) {
    size_t open = all.rfind('[', pos);
    if (open != std::string::npos && all.compare(open, lead.size(), lead) == 0) ++n;
  }
  return n;
}

size_t count_of(const std::string &haystack, const std::string &needle) {
  size_t count = 0;
  // Stepping by the needle's length finds "aa" twice in "aaaa"; needle must be non-empty to
  // advance.
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

std::string last_lines(const std::string &text, size_t n) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (at > 0 && n > 0)
    if (text[--at] == '\n') --n;
  return text.substr(n == 0 ? at + 1 : 0);
}

}  // namespace testsupport
