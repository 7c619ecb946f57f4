#!/usr/bin/env python3
"""Breakdown of one system pass by stage, from the time stamps of its log.

   stages.py CONSOLE

Each stage runs from the message that opens it to the one that opens the next;
the bad-block messages of the block layer count towards the stage they are in.
"""
import re
import sys

# (stage, function, start of the message that opens it), in pass order; each
# is looked for after the one before it.
MARKS = [
    ("prepare (package digest, signature, record)", "prepare_update", "<<<<<<<<<<<begin  prepare_update"),
    ("read partition", "upgrade_partition", "<<<<<<<<<<<begin  Upgrade"),
    ("source + target digests (tool)", "exec_and_get_out", ""),
    ("data backup: write + read-back digest", "upgrade_diff", "Partiton ("),
    ("resume record: upgrading", "upgrade_diff", "Backup partition ("),
    ("apply patch", "set_private_info_partition_upgrading_and_backup_hash", ""),
    ("target digest (tool)", "exec_and_get_out", ""),
    ("erase partition", "mtd_find", ""),
    ("write partition", "upgrade_diff", "partition ("),
    ("resume record: finished", "set_private_info_finished_and_backup", ""),
    ("status, clean-up, boot flag", "kovo_dua_set_update_status", ""),
]

LINE = re.compile(r"\[(\d+):(\d+)\]\[fota_ulo\] \[([^\]]+)-\d+\]: (.*)")


def main(path):
    lines = []
    with open(path, errors="replace") as f:
        for text in f:
            m = LINE.match(text)
            if m:
                lines.append((int(m.group(1)) + int(m.group(2)) / 1e6, m.group(3), m.group(4)))
    if not lines:
        sys.exit("stages.py: no log lines in " + path)
    starts = []
    at = 0
    for stage, func, prefix in MARKS:
        for i in range(at, len(lines)):
            if lines[i][1] == func and lines[i][2].startswith(prefix):
                starts.append((stage, i))
                at = i + 1
                break
    end = lines[-1][0]
    total = end - lines[0][0]
    for k, (stage, i) in enumerate(starts):
        t_next = lines[starts[k + 1][1]][0] if k + 1 < len(starts) else end
        spent = t_next - lines[i][0]
        print(f"  {stage:<46} {spent * 1000:8.0f} ms {100 * spent / total:5.1f} %")
    print(f"  {'whole pass (first to last log line)':<46} {total * 1000:8.0f} ms")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
