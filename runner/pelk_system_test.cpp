/*
 * Checks the command runner against real child processes. Tests write small shell scripts into a
 * temporary folder, run them through the runner and compare the return value, the captured console
 * text or the file a script left behind. The second fixture adds a buffer filled with a known
 * byte, so that written and untouched bytes can be told apart. Script paths become part of a line
 * that is split at spaces, so the temporary folder's path must not contain any.
 */
#include "runner/pelk_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class PelkSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep simultaneous runs and tests apart; a leftover folder
    // of the same name is cleared first.
    dir_ = fs::temp_directory_path() /
           ("pelk_system_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An executable shell script in the test folder; returns its path.
  std::string script(const std::string &name, const std::string &body) {
    std::string path = (dir_ / name).string();
    // The unnamed stream is closed at the end of this statement, so the text is on file and no
    // write handle is open when the script is executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // A script that records its argument count and arguments, one per line.
  std::string arg_recorder() {
    return script("args.sh", "printf '%s\\n' \"$#\" \"$@\" > '" + out() + "'");
  }

  std::string out() const { return (dir_ / "out.txt").string(); }

  static std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(PelkSystemTest, ReturnsExitStatusOfTheProgram) {
  struct Case {
    const char *name;
    std::string body;
    int expected;
  };
  // 255 is the largest status a program can exit with. The two signal cases never exit normally,
  // so WIFEXITED is false and the runner returns -1.
  const Case cases[] = {
      {"zero", "exit 0", 0},
      {"one", "exit 1", 1},
      {"two_five_five", "exit 255", 255},
      {"killed_by_signal", "kill -KILL $$", -1},
      {"terminated_by_signal", "kill -TERM $$; sleep 5", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pelk_system(script(std::string(c.name) + ".sh", c.body).c_str()), c.expected);
  }
}

TEST_F(PelkSystemTest, ProgramThatCannotBeExecutedGives127) {
  std::string not_executable = (dir_ / "plain.txt").string();
  std::ofstream(not_executable) << "exit 0\n";
  struct Case {
    const char *name;
    std::string line;
  };
  // execve does not search PATH, so the bare name is looked up in the current directory. In all
  // three cases the fork succeeds and the child reports the failed execve through its exit status.
  const Case cases[] = {
      {"bare name, no search path", "true"},
      {"missing file", (dir_ / "missing").string()},
      {"not executable", not_executable},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pelk_system(c.line.c_str()), 127);
  }
}

TEST_F(PelkSystemTest, RefusesLinesWithNothingToRun) {
  EXPECT_EQ(pelk_system(nullptr), -1);
  EXPECT_EQ(pelk_system(""), -1);
  EXPECT_EQ(pelk_system("    "), -1);
}

TEST_F(PelkSystemTest, LineLengthLimit) {
  std::string prog = script("ok.sh", "exit 7");
  struct Case {
    size_t length;
    int expected;
    bool message;
  };
  // 2047 characters and the terminator exactly fill the runner's 2048-byte array; 2048 is the
  // first length refused. Status 7 shows that the program really ran.
  const Case cases[] = {{2047, 7, false}, {2048, -1, true}, {5000, -1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    // Trailing blanks make no arguments, so only the length differs.
    std::string line = prog + std::string(c.length - prog.size(), ' ');
    ASSERT_EQ(line.size(), c.length);
    ::testing::internal::CaptureStdout();
    int ret = pelk_system(line.c_str());
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, c.expected);
    EXPECT_EQ(printed.find("ERROR:length of cmd should be less than 2048\n") != std::string::npos,
              c.message);
  }
}

TEST_F(PelkSystemTest, ArgumentCountLimit) {
  std::string prog = arg_recorder();
  // 20 arguments: the program and 19 words.
  std::string line = prog;
  // The shell's $# leaves out the script itself, so 20 argv entries are recorded as 19.
  std::string expected = "19\n";
  for (int i = 1; i <= 19; ++i) {
    line += " a" + std::to_string(i);
    expected += "a" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(pelk_system(line.c_str()), 0);
  EXPECT_EQ(slurp(out()), expected);

  // Without this, the file from the accepted run would still be there and the last check could not
  // tell whether the refused line ran.
  fs::remove(out());
  ::testing::internal::CaptureStdout();
  int ret = pelk_system((line + " a20").c_str());
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(printed, "ERROR:number of execve cmd argv should be less than 21\n");
  EXPECT_FALSE(fs::exists(out())) << "a refused line must not run";
}

TEST_F(PelkSystemTest, SplitsAtSpacesOnly) {
  std::string prog = arg_recorder();
  struct Case {
    const char *name;
    std::string words;
    std::string expected;
  };
  // In the last case the words are a, tab, b as one, then c with its backslash, then d, then the
  // whole $HOME;`id`>f, which makes 4.
  const Case cases[] = {
      {"runs of spaces and a trailing one", "   a    b  ", "2\na\nb\n"},
      {"quotes are not special", " \"x y\" 'z'", "3\n\"x\ny\"\n'z'\n"},
      {"tab, backslash and shell syntax stay in the word", " a\tb c\\ d $HOME;`id`>f",
       "4\na\tb\nc\\\nd\n$HOME;`id`>f\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out());
    EXPECT_EQ(pelk_system((prog + c.words).c_str()), 0);
    EXPECT_EQ(slurp(out()), c.expected);
  }
  EXPECT_FALSE(fs::exists(dir_ / "f"));
}

TEST_F(PelkSystemTest, ChildGetsAnEmptyEnvironment) {
  ::setenv("PELK_RUNNER_PROBE", "leak", 1);
  // With no PATH handed down, the shell finds env through its own default search path.
  std::string prog = script("env.sh", "env > '" + out() + "'");
  EXPECT_EQ(pelk_system(prog.c_str()), 0);
  ::unsetenv("PELK_RUNNER_PROBE");
  std::string env = slurp(out());
  // A shell may set variables of its own, such as PWD, so the test looks for two names instead of
  // expecting an empty file.
  EXPECT_EQ(env.find("PELK_RUNNER_PROBE"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

// The body is empty because catching the signal is enough: the default action of SIGALRM would end
// the test process.
void on_alarm(int) {}

TEST_F(PelkSystemTest, WaitInterruptedBySignalIsRepeated) {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: waitpid sees EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval timer{};
  // The first alarm comes after 50 ms and the next ones every 50 ms, so a wait of 0.4 s is
  // interrupted several times. A forked child does not inherit the timer.
  timer.it_value.tv_usec = 50 * 1000;
  timer.it_interval.tv_usec = 50 * 1000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

  int ret = pelk_system(script("slow.sh", "sleep 0.4; exit 3").c_str());

  // A zero value disarms the timer. This comes before the old handler is restored, since a later
  // alarm would meet that handler.
  timer = {};
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(ret, 3);
}

class PelkSystemOutdataTest : public PelkSystemTest {
 protected:
  static constexpr size_t kLen = 16;
  char buf_[kLen + 1] = {};  // one guard byte past what the runner may touch

  void SetUp() override {
    // This override hides the base version, which has to run for the folder to exist.
    PelkSystemTest::SetUp();
    std::memset(buf_, 'x', sizeof buf_);
  }
};

TEST_F(PelkSystemOutdataTest, NonZeroStatusLeavesBufferAlone) {
  // The script writes its output and then fails, so an unchanged buffer shows that the file was
  // not read.
  std::string prog = script("fail.sh", "echo partial > '" + out() + "'; exit 2");
  EXPECT_EQ(pelk_system_outdata(prog.c_str(), out().c_str(), buf_, kLen), 2);
  EXPECT_EQ(std::string(buf_, sizeof buf_), std::string(sizeof buf_, 'x'));

  EXPECT_EQ(pelk_system_outdata("relative-name", out().c_str(), buf_, kLen), 127);
  EXPECT_EQ(pelk_system_outdata("", out().c_str(), buf_, kLen), -1);
  EXPECT_EQ(std::string(buf_, sizeof buf_), std::string(sizeof buf_, 'x'));
}

TEST_F(PelkSystemOutdataTest, ReadsOutputFile) {
  struct Case {
    const char *name;
    std::string body;
    int expected;
    std::string buffer;  // kLen bytes
  };
  // The buffer is zeroed before the file is opened, so the empty and the missing file both give -1
  // with 16 zero bytes, not the earlier fill.
  const Case cases[] = {
      {"short output is followed by zero bytes", "printf 'abc' > '" + out() + "'", 0,
       std::string("abc") + std::string(kLen - 3, '\0')},
      {"output of the buffer length fills it", "printf '0123456789abcdef' > '" + out() + "'", 0,
       "0123456789abcdef"},
      {"longer output is cut at the buffer length",
       "printf '0123456789abcdefXYZ' > '" + out() + "'", 0, "0123456789abcdef"},
      {"empty output file", ": > '" + out() + "'", -1, std::string(kLen, '\0')},
      {"no output file", "rm -f '" + out() + "'", -1, std::string(kLen, '\0')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case, so bytes from the previous one cannot pass for a result.
    std::memset(buf_, 'x', sizeof buf_);
    std::string prog = script("w.sh", c.body);
    EXPECT_EQ(pelk_system_outdata(prog.c_str(), out().c_str(), buf_, kLen), c.expected);
    EXPECT_EQ(std::string(buf_, kLen), c.buffer);
    EXPECT_EQ(buf_[kLen], 'x') << "wrote past the buffer";
  }
}

}  // namespace
