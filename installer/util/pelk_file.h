// File access layer of the installer: POSIX calls with the behaviour the upgrade
// needs (missing folders created on open, 0xFF padding on writes past the end,
// reads that must return everything asked for, synced copies, modes from text).
//
// Every PELK_ operation takes an unused context pointer first (callers pass
// nullptr), returns 0 or -1 unless noted, and logs each failure under its own
// name. Descriptors are plain POSIX descriptors; offsets, lengths and sizes are
// signed 32-bit, so files stay below 2 GiB.
#pragma once

#include <cstdint>

// Open flags of PELK_OpenFile (a bit set).
inline constexpr int32_t PELK_OPEN_RDONLY = 1;    // wins over WRONLY
inline constexpr int32_t PELK_OPEN_WRONLY = 2;
inline constexpr int32_t PELK_OPEN_RDWR = 4;      // also what applies when 1 and 2 are clear
inline constexpr int32_t PELK_OPEN_CREATE = 8;    // O_CREAT + data-synchronous writes; creates the folder
inline constexpr int32_t PELK_OPEN_TRUNCATE = 16;

// 0 when the path can be read (access R_OK), else logs "%s not exist" and -1.
int PELK_CheckFileExistence(void *ctx, const char *path);
// 0 when unlinked or already absent. Logs nothing.
int PELK_DeleteFile(void *ctx, const char *path);
// Removes a folder tree; a missing folder counts as deleted (0).
int PELK_DeleteFolder(void *ctx, const char *path);
// Removes the folder's contents and then the folder; symbolic links are removed,
// never followed.
int delete_dir(const char *path);
// mkdir -p with mode 0777 (before umask); an existing folder is success.
int PELK_CreateFolder(void *ctx, const char *path);
// Copies a whole file through an 8 KiB buffer, creating the destination's folder
// when needed; the destination is truncated first and synced at the end.
int PELK_CopyFile(void *ctx, const char *src, const char *dst);

// Stores the descriptor through fd (-1 on failure).
int PELK_OpenFile(void *ctx, const char *path, int32_t flags, int32_t *fd);
// -1 for a negative descriptor or a failing close. Logs nothing.
int PELK_CloseFile(void *ctx, int32_t fd);
// Size from fstat, or -1. Logs nothing.
int32_t PELK_GetFileSize(void *ctx, int32_t fd);
// offset < 0: write at the current position. offset >= 0: write there, first
// filling any gap after the end of file with 0xFF. A short write is not detected.
int PELK_WriteFile(void *ctx, int32_t fd, int32_t offset, const void *buf, int32_t len);
// Returns the bytes read or -1. A short read is accepted only when it read the
// whole file (offset < 0) or ran into the end of file (offset >= 0).
int32_t PELK_ReadFile(void *ctx, int32_t fd, int32_t offset, void *buf, int32_t len);
int PELK_SyncFile(void *ctx, int32_t fd);
// attribs is "mode[:owner[:group]]" (octal mode, decimal ids, 29 characters
// at most); only the mode is applied, and never through a symbolic link.
// attr_size counts the terminator and only has to be non-zero.
int PELK_SetFileAttributes(void *ctx, const char *path, uint32_t attr_size, const char *attribs);
