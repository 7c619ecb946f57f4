// Command-line habits every host tool shares: a usage error is one line and a
// pointer to --help, an unknown command names the nearest known one, and
// --version says what the tool writes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace toolcli {

// The version of the host tools, bumped with the formats they write.
inline constexpr const char *kToolsVersion = "1.1.0";

// Edits (insert, delete, replace) that turn a into b.
size_t edit_distance(std::string_view a, std::string_view b);

// The known word closest to word, or empty when none is close enough to be a
// likely typo (or a prefix either way).
std::string nearest(std::string_view word, std::span<const std::string_view> known);

// "TOOL: WHY" and "see 'TOOL --help'" on standard error; returns 2.
int usage_error(std::string_view tool, std::string_view why);

// A usage error naming the unknown command and the nearest known one.
int unknown_command(std::string_view tool, std::string_view word, std::span<const std::string_view> known);

// "TOOL VERSION" and what it writes, on standard output; returns 0.
int print_version(std::string_view tool, std::string_view writes);

}  // namespace toolcli
