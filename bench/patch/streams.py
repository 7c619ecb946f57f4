#!/usr/bin/env python3
"""Helpers of the patch benchmark.

streams.py lzma PATCH DIFF.lzma EXTRA.lzma
    writes the diff and extra streams of a BSDIFF40 patch as ".lzma" files
    (13-byte header + the raw stream), so that lzma_alone can decode them.
streams.py stored PATCH
    prints the payload size as the package stores it: raw deflate (level 9) when
    that is smaller than the patch itself.
streams.py dict PATCH
    prints the streams' dictionary size.
"""
import struct
import sys
import zlib


def offtin(b, at):
    m = int.from_bytes(b[at:at + 7] + bytes([b[at + 7] & 0x7f]), "little") & 0xffffffff
    m = m - (1 << 32) if m & 0x80000000 else m
    return -m if b[at + 7] & 0x80 else m


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    p = open(path, "rb").read()
    if cmd == "stored":
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        z = c.compress(p) + c.flush()
        print(min(len(p), len(z)))
        return
    ctrl_len, data_len, new_size = offtin(p, 8), offtin(p, 16), offtin(p, 24)
    props = p[32:37]
    if cmd == "dict":
        print(struct.unpack("<I", props[1:5])[0])
        return
    xs = ys = 0
    newpos, at = 0, 37
    while newpos < new_size:
        x, y = offtin(p, at), offtin(p, at + 8)
        xs, ys, newpos, at = xs + x, ys + y, newpos + x + y, at + 24
    diff = p[32 + ctrl_len:32 + ctrl_len + data_len]
    extra = p[32 + ctrl_len + data_len:]
    for out, stream, n in ((sys.argv[3], diff, xs), (sys.argv[4], extra, ys)):
        with open(out, "wb") as f:
            f.write(props + struct.pack("<Q", n) + stream)


if __name__ == "__main__":
    main()
