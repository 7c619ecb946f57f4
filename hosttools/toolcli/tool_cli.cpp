/*
 * Turns a mistake on the command line into a short message on standard error and the exit status
 * 2. A mistyped word is matched against the known ones, first by edit distance and then by a
 * shared beginning; without a match the message lists the known words. Version text goes to
 * standard output with status 0.
 */
#include "hosttools/toolcli/tool_cli.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace toolcli {

size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the table is enough: before pass i, row[j] is the cost of turning the first i - 1
  // letters of a into the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::string nearest(std::string_view word, std::span<const std::string_view> known) {
  std::string closest;
  size_t best = 3;  // more edits than this suggest nothing
  for (std::string_view name : known) {
    size_t d = edit_distance(word, name);
    // A prefix either way costs at most 2: "dry" is 3 edits from "dryrun", which d < best would
    // refuse. An empty word is left out because it begins every name.
    if (!word.empty() && (name.starts_with(word) || word.starts_with(name))) d = std::min<size_t>(d, 2);
    if (d < best) best = d, closest = name;
  }
  // Failing that, a word that starts the same way ("info", "inspect").
  if (!closest.empty()) return closest;
  // Starting at 1 demands two shared letters: "info" shares "in" with "inspect".
  size_t longest = 1;
  for (std::string_view name : known) {
    size_t n = 0;
    while (n < word.size() && n < name.size() && word[n] == name[n]) ++n;
    if (n > longest) longest = n, closest = name;
  }
  return closest;
}

int usage_error(std::string_view tool, std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\nsee '%.*s --help'\n", int(tool.size()), tool.data(), int(why.size()), why.data(),
               int(tool.size()), tool.data());
  return 2;
}

int unknown_command(std::string_view tool, std::string_view word, std::span<const std::string_view> known) {
  std::string why = "unknown command '";
  why.append(word).append("'");
  std::string close = nearest(word, known);
  if (!close.empty()) {
    why.append("; did you mean '").append(close).append("'?");
  } else {
    why += " (known: ";
    for (size_t i = 0; i < known.size(); ++i) why.append(i ? ", " : "").append(known[i]);
    why += ")";
  }
  return usage_error(tool, why);
}

int print_version(std::string_view tool, std::string_view writes) {
  std::printf("%.*s %s\n%.*s\n", int(tool.size()), tool.data(), kToolsVersion, int(writes.size()), writes.data());
  return 0;
}

}  // namespace toolcli
