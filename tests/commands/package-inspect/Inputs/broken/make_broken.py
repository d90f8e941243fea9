#!/usr/bin/env python3
"""Writes the broken packages of this folder, word by word.

Each file is a package that no honest compiler writes: a bad segment table,
pointers out of bounds, shared targets that would make a reader copy far more
than the file holds, unknown enumerants, bad texts. Run it from this folder to
regenerate the .bin files; broken-packages.test says what each must give.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from capnp_words import frame, list_ptr, one_tile, root_with, struct_ptr, tag, text_words  # noqa: E402

files = {}

# The table announces 1001 segments.
files["segment-count.bin"] = struct.pack("<II", 1000, 1) + b"\0" * 16
# One segment of 1000 words, two present.
files["segment-size.bin"] = struct.pack("<II", 0, 1000) + b"\0" * 16
# Root struct pointer 4096 words past the end.
files["root-out-of-bounds.bin"] = frame([[struct_ptr(0, 4097, 2, 12)]])
# A far pointer into segment 5 of a one-segment message.
files["far-pointer-segment.bin"] = frame([[2 | 0 << 3 | 5 << 32]])


def tiles_out_of_bounds(w, p0):
    w[p0 + 2] = list_ptr(p0 + 2, p0 + 2 + 100000, 7, 3)


files["list-out-of-bounds.bin"] = frame([root_with(tiles_out_of_bounds)])


def shared_targets(w, p0):
    # 512 tiles whose segment lists are one list of 512 segments whose data
    # is one block of 4 KiB: 16 KiB of file, 1 GiB of copies.
    n = 512
    t = len(w)
    w[p0 + 2] = list_ptr(p0 + 2, t, 7, 3 * n)
    w += [tag(n, 2, 1)] + [0] * (3 * n)
    s = len(w)
    w += [tag(n, 2, 1)] + [0] * (3 * n)
    d = len(w)
    w += [0x78] * 512
    for i in range(n):
        w[t + 1 + 3 * i] = i
        w[t + 3 + 3 * i] = list_ptr(t + 3 + 3 * i, s, 7, 3 * n)
        w[s + 1 + 3 * i] = 0x4C000 | 4096 << 32
        w[s + 3 + 3 * i] = list_ptr(s + 3 + 3 * i, d, 2, 4096)


files["shared-targets.bin"] = frame([root_with(shared_targets)])


def empty_structs(w, p0):
    one_tile(w, p0)
    t = len(w)
    w[p0 + 10] = list_ptr(p0 + 10, t, 7, 0)
    w += [tag((1 << 29) - 1, 0, 0)]


files["zero-sized-elements.bin"] = frame([root_with(empty_structs)])


def void_attach_order(w, p0):
    # The attach order (a List(UInt32)) is a list of half a billion voids,
    # which take no space: without a traversal limit that is 2 GiB of indices.
    one_tile(w, p0)
    e = len(w)
    w[p0 + 6] = struct_ptr(p0 + 6, e, 2, 3)
    w += [0] * 5
    w[e + 3] = list_ptr(e + 3, e + 3, 0, (1 << 29) - 1)


files["void-list.bin"] = frame([root_with(void_attach_order)])


def cycle(w, p0):
    # The tile's segment list is the tile list itself.
    t = len(w)
    w[p0 + 2] = list_ptr(p0 + 2, t, 7, 3)
    w += [tag(1, 2, 1), 0x4C000, 0, 0]
    w[t + 3] = list_ptr(t + 3, t, 7, 3)


files["cycle.bin"] = frame([root_with(cycle)])


def step_kind(w, p0):
    one_tile(w, p0)
    plans = len(w)
    w[p0 + 9] = list_ptr(p0 + 9, plans, 7, 2)
    w += [tag(1, 1, 1), 0, 0]
    steps = len(w)
    w[plans + 2] = list_ptr(plans + 2, steps, 7, 7)
    w += [tag(1, 3, 4), 0, 0x7 << 32 | 0, 0, 0, 0, 0, 0]


files["step-kind.bin"] = frame([root_with(step_kind)])


def compiler_not_utf8(w, p0):
    one_tile(w, p0)
    t = len(w)
    w[p0] = list_ptr(p0, t, 2, 8)
    w += text_words(b"qanc \xff\xfe")


files["compiler-not-utf8.bin"] = frame([root_with(compiler_not_utf8)])


def name_not_terminated(w, p0):
    one_tile(w, p0)
    syms = len(w)
    w[p0 + 10] = list_ptr(p0 + 10, syms, 7, 2)
    w += [tag(1, 1, 1), 0x4C000, 0]
    name = len(w)
    w[syms + 2] = list_ptr(syms + 2, name, 2, 4)
    w += [int.from_bytes(b"main\0\0\0\0", "little")]


files["name-not-terminated.bin"] = frame([root_with(name_not_terminated)])

for name, data in files.items():
    with open(name, "wb") as f:
        f.write(data)
