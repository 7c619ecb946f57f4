// treecmp: compares a file tree with the one it should be.
//
//   treecmp [--owners] [--max N] [--quiet] TREE WANTED
//
// TREE and WANTED are folders, or tar or cpio archives (unpacked into a
// temporary folder first). Each difference is one line, in path order (see
// tree_compare.h), followed by "N differences". --max N prints the first N
// only (the count stays whole), --quiet none. Exit status 0: equal,
// 1: different, 2: trouble.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "simdevice/treecompare/tree_compare.h"

namespace {

struct Command {
  bool owners = false, quiet = false;
  long long max = -1;  // negative: all
  std::vector<std::string> operands;
};

void warn(const std::string &message) { std::fprintf(stderr, "%s\n", message.c_str()); }

// An integer as perl's Getopt::Long takes it: a sign, digits with
// underscores between, and a line end allowed after. Saturates: past any
// number of differences is as good as infinite.
bool parse_count(const std::string &text, long long *value) {
  std::string s = text;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  size_t i = 0;
  const bool negative = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  while (i < s.size() && s[i] == '_') ++i;
  if (i == s.size() || s[i] < '0' || s[i] > '9') return false;
  long long n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    if (s[i] < '0' || s[i] > '9') return false;
    n = n > (1LL << 60) ? n : n * 10 + (s[i] - '0');
  }
  *value = negative ? -n : n;
  return true;
}

// The command line as the script's Getopt::Long read it (bundling, case kept):
// long names may be cut short and take "=N"; "-q" bundles; "+" starts a long
// name too; operands may stand anywhere; "--" ends the options. With
// POSIXLY_CORRECT set: no short forms of long names, no "+", options first.
bool parse(int argc, char **argv, Command *c) {
  const bool posix = std::getenv("POSIXLY_CORRECT") != nullptr;
  std::deque<std::string> args(argv + 1, argv + argc);
  bool ok = true;
  while (!args.empty()) {
    std::string arg = args.front();
    args.pop_front();
    if (arg == "--") break;
    const size_t prefix = arg.rfind("--", 0) == 0 ? 2 : (arg[0] == '-' || (arg[0] == '+' && !posix)) ? 1 : 0;
    if (prefix == 0 || arg == "-") {
      if (posix) {
        args.push_front(arg);
        break;
      }
      c->operands.push_back(arg);
      continue;
    }
    const std::string starter = arg.substr(0, prefix);
    std::string name = arg.substr(prefix);
    if (starter == "-") {
      // Single letters: only -q is one.
      if (name.size() > 1) args.push_front("-" + name.substr(1));
      if (name[0] == 'q') {
        c->quiet = true;
      } else {
        warn("Unknown option: " + name.substr(0, 1));
        ok = false;
      }
      continue;
    }
    std::string value;
    bool has_value = false;
    const size_t eq = name.find('=', 1);
    if (starter == "--" && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    std::string option = name;
    if (!posix && !name.empty()) {
      for (const char *full : {"max", "owners", "q", "quiet"}) {
        if (name == full) {
          option = full;
          break;
        }
        if (std::string(full).rfind(name, 0) == 0) option = full;
      }
    }
    if (option == "owners" || option == "quiet" || option == "q") {
      if (has_value) {
        warn("Option " + option + " does not take an argument");
        ok = false;
      } else {
        (option == "owners" ? c->owners : c->quiet) = true;
      }
    } else if (option == "max") {
      if (has_value ? value.empty() : args.empty()) {
        warn("Option max requires an argument");
        ok = false;
        continue;
      }
      if (!has_value) {
        value = args.front();
        args.pop_front();
      }
      if (!parse_count(value, &c->max)) {
        warn("Value \"" + value + "\" invalid for option max (number expected)");
        ok = false;
      }
    } else {
      if (starter == "+") name = name.substr(0, 1);
      warn(name.empty() ? "Missing option after " + starter : "Unknown option: " + name);
      ok = false;
    }
  }
  c->operands.insert(c->operands.end(), args.begin(), args.end());
  return ok;
}

int trouble(const std::string &why) {
  std::fprintf(stderr, "treecmp: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Command c;
  if (!parse(argc, argv, &c) || c.operands.size() != 2) {
    std::fputs("usage: treecmp [--owners] [--max N] [--quiet] TREE WANTED\n", stderr);
    return 2;
  }
  simdevice::TreeSource tree, wanted;
  std::string why;
  if (!tree.open(c.operands[0], &why) || !wanted.open(c.operands[1], &why)) return trouble(why);
  simdevice::TreeCompareOptions options;
  options.owners = c.owners;
  const std::vector<std::string> lines = simdevice::compare_trees(tree.path(), wanted.path(), options, &why);
  if (!why.empty()) return trouble(why);
  if (lines.empty()) return 0;
  if (!c.quiet) {
    const size_t shown = c.max < 0 || static_cast<unsigned long long>(c.max) > lines.size()
                             ? lines.size()
                             : static_cast<size_t>(c.max);
    for (size_t i = 0; i < shown; ++i) std::printf("%s\n", lines[i].c_str());
    std::printf("%zu difference%s\n", lines.size(), lines.size() == 1 ? "" : "s");
  }
  return 1;
}
