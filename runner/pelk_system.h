// Command runner shared by fota_ulo and volguard: starts a program from one
// command line without a shell and waits for it.
//
// The line is split at spaces only (no quoting, no variables, no redirection)
// and the program is executed by path with an empty environment, so nothing in
// the line is interpreted by a shell. Anything that needs shell syntax goes into
// a script file, and the line runs the shell on that file.
#pragma once

#include <cstddef>

inline constexpr int kPelkCmdMaxBytes = 2048;  // the line must be shorter
inline constexpr int kPelkCmdMaxArgs = 20;     // argv slots before the null entry

// -1 when the line is refused, the program cannot be started or it did not exit
// normally (killed by a signal); otherwise its exit status 0..255. A program that
// cannot be executed exits with 127.
int pelk_system(const char *cmd);

// Runs cmd with pelk_system; a non-zero result is returned as is and buf is left
// alone. On 0, buf is zeroed and filled from out_path (up to len bytes); returns 0
// when at least one byte was read, else -1 (missing, unreadable or empty file).
int pelk_system_outdata(const char *cmd, const char *out_path, char *buf, size_t len);
