#!/usr/bin/env python3
"""Where a file-list payload's bytes go: totals by way, and the largest entries,
each against bsdiff 4.3 of the same file alone.

    breakdown.py PAYLOAD OLD NEW [--top N] [--no-bsdiff]

PAYLOAD is a package (the zip is found inside it) or the zip itself; OLD and NEW
are the trees it was built from (folders or tar archives). "stored" is what the
zip holds for an entry (deflated or not), counted once however many lines name
it; the zip's own headers are counted apart.
"""
import hashlib
import os
import subprocess
import sys
import tarfile
import tempfile
import zipfile


class Tree:
    """Regular files of a folder or a tar archive, by path relative to the top."""

    def __init__(self, path):
        self.files = {}
        if os.path.isdir(path):
            self.tar = None
            for root, _, names in os.walk(path):
                for n in names:
                    full = os.path.join(root, n)
                    if os.path.isfile(full) and not os.path.islink(full):
                        self.files[os.path.relpath(full, path)] = full
        else:
            self.tar = tarfile.open(path)
            for m in self.tar.getmembers():
                if m.isfile() or m.islnk():
                    self.files[os.path.normpath(m.name)] = m

    def read(self, rel):
        ref = self.files[rel]
        if self.tar is None:
            with open(ref, "rb") as f:
                return f.read()
        return self.tar.extractfile(ref).read()


def bsdiff_size(old, new, work):
    if not old or not new:
        return None  # bsdiff 4.3 cannot map an empty file
    a, b, p = (os.path.join(work, n) for n in ("o", "n", "p"))
    for path, data in ((a, old), (b, new)):
        with open(path, "wb") as f:
            f.write(data)
    subprocess.run(["bsdiff", a, b, p], check=True)
    return os.path.getsize(p)


def main():
    argv = sys.argv[1:]
    top = 10
    if "--top" in argv:
        i = argv.index("--top")
        top = int(argv[i + 1])
        del argv[i:i + 2]
    with_bsdiff = "--no-bsdiff" not in argv
    payload, old_path, new_path = [a for a in argv if not a.startswith("--")]
    old, new = Tree(old_path), Tree(new_path)
    z = zipfile.ZipFile(payload)
    infos = {i.filename: i for i in z.infolist()}
    # In a package the zip sits among other bytes: from its first local header
    # to the end of its end-of-directory record.
    with open(payload, "rb") as f:
        raw = f.read()
    eocd = raw.rfind(b"PK\x05\x06")
    end = eocd + 22 + int.from_bytes(raw[eocd + 20:eocd + 22], "little")
    first = min(i.header_offset for i in z.infolist())
    total = end - first

    # One row per A or M line; a zip entry's bytes go to the first line naming it.
    rows, owner = [], {}
    for text in z.read("filelist").decode().splitlines():
        f = text.split(";")
        if f[0] not in ("A", "M"):
            continue
        entry = f[1] if f[0] == "A" else f[2]
        if f[0] == "M":
            head = z.open(entry).read(8)
            if head == b"BSDIFF40":
                way = "bsdiff"
            elif head == b"IMGDIFF2":
                way = "lzma image diff" if f[1].endswith(".lzma") else "in-place image diff"
            else:
                way = "?"
        elif f[1] not in old.files:
            way = "whole, new file"
        elif old.read(f[1]) == new.read(f[1]):
            way = "whole, mode change"
        else:
            way = "whole, changed file"
        shared = entry in owner
        owner.setdefault(entry, f[1])
        rows.append({"way": way, "path": f[1], "size": len(new.read(f[1])), "entry": entry, "shared": shared,
                     "stored": 0 if shared else infos[entry].compress_size})

    # bsdiff 4.3 of every changed file alone: what the same split into files
    # costs with the reference patcher.
    bsd = {}
    if with_bsdiff:
        with tempfile.TemporaryDirectory() as work:
            for r in rows:
                if r["way"] not in ("whole, new file", "whole, mode change"):
                    b = bsdiff_size(old.read(r["path"]), new.read(r["path"]), work)
                    if b is not None:
                        bsd[r["path"]] = b

    per_way = {}
    for r in rows:
        w = per_way.setdefault(r["way"], {"lines": 0, "shared": 0, "size": 0, "stored": 0, "bsd": 0, "bsd_of": 0})
        w["lines"] += 1
        w["shared"] += r["shared"]
        w["size"] += r["size"]
        w["stored"] += r["stored"]
        if r["path"] in bsd:
            w["bsd"] += bsd[r["path"]]
            w["bsd_of"] += r["stored"]

    print(f"  by way ({len(rows)} A and M lines; payload {total} bytes):")
    print(f"    {'way':<20} {'lines':>6} {'shared':>6} {'new bytes':>11} {'stored':>10} {'share':>6} "
          f"{'bsdiff4.3':>10} {'/bsd':>6}")
    for way, w in sorted(per_way.items(), key=lambda kv: -kv[1]["stored"]):
        ratio = f"{w['bsd_of'] / w['bsd']:.2f}" if w["bsd"] else "-"
        print(f"    {way:<20} {w['lines']:>6} {w['shared']:>6} {w['size']:>11} {w['stored']:>10} "
              f"{100 * w['stored'] / total:>5.1f}% {w['bsd'] if w['bsd'] else '-':>10} {ratio:>6}")
    fl = infos["filelist"]
    print(f"    {'file list':<20} {'':>6} {'':>6} {fl.file_size:>11} {fl.compress_size:>10} "
          f"{100 * fl.compress_size / total:>5.1f}%")
    headers = total - sum(i.compress_size for i in z.infolist())
    print(f"    {'zip headers':<20} {'':>6} {'':>6} {'':>11} {headers:>10} {100 * headers / total:>5.1f}%")
    print("    (shared: lines whose patch another line's entry carries; /bsd: stored over the bsdiff 4.3")
    print("     of the same files alone, where both exist)")

    # Entries that still hold the same bytes as another entry (whole files the
    # lines cannot share, say).
    seen, dup_n, dup_bytes = set(), 0, 0
    for name, info in infos.items():
        if name == "filelist":
            continue
        h = hashlib.sha256(z.read(name)).digest()
        if h in seen:
            dup_n += 1
            dup_bytes += info.compress_size
        seen.add(h)
    print(f"    entries repeating another entry's bytes: {dup_n}, {dup_bytes} stored bytes")

    sharers = {}
    for r in rows:
        if r["shared"]:
            sharers[r["entry"]] = sharers.get(r["entry"], 0) + 1
    print(f"  top {top} entries by stored bytes:")
    print(f"    {'stored':>9} {'new bytes':>10} {'bsdiff4.3':>10} {'/bsd':>6}  {'way':<20} path")
    for r in sorted((r for r in rows if not r["shared"]), key=lambda r: -r["stored"])[:top]:
        b = bsd.get(r["path"])
        ratio = f"{r['stored'] / b:.2f}" if b else "-"
        more = f" (+{sharers[r['entry']]} lines share it)" if r["entry"] in sharers else ""
        print(f"    {r['stored']:>9} {r['size']:>10} {b if b else '-':>10} {ratio:>6}  {r['way']:<20} {r['path']}{more}")


if __name__ == "__main__":
    main()
