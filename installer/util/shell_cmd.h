// Outside tools run through a one-command shell script: the script file gives
// the command quoting and output redirection, and the command runner starts the
// shell on it (no shell on the runner's own line).
//
// The script and the captured output are fixed files, so only one command may be
// in flight at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char *kShellScriptDir = "/cache/kovo_fota";
inline constexpr int kShellScriptBytes = 1024;  // script text, terminator included

// Compress types of unzip_file_to_directory: both are zip archives.
inline constexpr int kCompressZipFs = 0;    // a file-system payload
inline constexpr int kCompressZipFile = 1;  // a one-file archive

// The path as one shell word that the shell takes literally, whatever it holds
// (blanks, quotes, $, `, ;, newlines). A relative path starting with "-" gets
// "./" in front so that a tool cannot read it as an option.
std::string shell_word(std::string_view path);

// Fill a 256-byte buffer with "/cache/kovo_fota/tmp.sh" / "/cache/kovo_fota/tmp.txt".
void get_tmp_sh_path(char *buf);
void get_tmp_sh_out_path(char *buf);

// Replaces the script file with text (mode 0755 when created, synced writes).
int write_sh_file(const char *text);

// Runs cmd with its standard output captured. Returns the runner's status: on
// 0 out holds the output (strncpy-bounded by size), on a positive status out
// is all zero bytes, on a negative one out is untouched. A command that prints
// nothing fails (-1).
int exec_and_get_out(const char *cmd, char *out, uint32_t size);
// Runs cmd without capture; 0 whatever the command's exit code, -1 only when
// the shell could not be run to its end.
int exec_cmd_through_sh(const char *cmd);

// Extracts a zip archive into dest, creating the folder chain (mode 0755) first.
// unzip's own exit code is not examined: callers check what was extracted.
int unzip_file_to_directory(int type, const char *zip, const char *dest);
// The ls listing of dir (one name per line) into out; the status of
// exec_and_get_out.
int get_directory_file_name(const char *dir, char *out, uint32_t size);
