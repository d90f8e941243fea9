#!/usr/bin/env python3
"""Writes packages that are valid but built to be expensive to read, and
same-size controls that are not.

    hostile_package.py KIND N OUT

colliding-tiles N    N tiles whose numbers are multiples of the bucket count
                     a libstdc++ hash set ends with for N keys, and 12 input
                     bindings that share one list of a slice on every tile
sequential-tiles N   the same with tiles 0..N-1
colliding-pages N    one tile, N host pages whose indices collide the same
                     way, and an attach order of 16N entries
sequential-pages N   the same with pages 0..N-1
empty-calls W        about W words whose host call list is 8W calls of zero
                     size: each a word of traversal, a whole call in memory
honest-calls W       the same size filled with calls of full size
segments N           one tile, spread over N segments
colliding-profiled N N tiles numbered as colliding-tiles, each with a plan of
                     one profiled step and a slice of "profile.cycles": what
                     the simulated device places counters for
sequential-profiled N the same with tiles 0..N-1
"""
import sys

from capnp_words import frame, list_ptr, one_tile, root_with, struct_ptr, tag, text_words

# The bucket counts a libstdc++ unordered container grows through.
BUCKETS = [13, 29, 59, 127, 257, 541, 1109, 2357, 5087, 10273, 20753, 42043, 85229, 172933, 351061, 712697,
           1427579, 2857249]


BINDINGS = 12


def colliding(n):
    step = next(b for b in BUCKETS if b >= n)
    assert step * (n - 1) < 1 << 32
    return [k * step for k in range(n)]


def tile_list(w, p0, numbers):
    """The root's tiles: one a number, with no segments."""
    t = len(w)
    w[p0 + 2] = list_ptr(p0 + 2, t, 7, 3 * len(numbers))
    w += [tag(len(numbers), 2, 1)]
    for number in numbers:
        w += [number, 0, 0]


def tiles_with_binding(numbers):
    def pointers(w, p0):
        n = len(numbers)
        tile_list(w, p0, numbers)
        # Inputs "b0".."b11", each with the one list of a 4-byte slice at the
        # start of every tile: as many reads of it as the traversal limit
        # allows, each lookup of a slice's tile a walk of the whole bucket.
        b = len(w)
        w[p0 + 3] = list_ptr(p0 + 3, b, 7, 4 * BINDINGS)
        w += [tag(BINDINGS, 0, 4)] + [0] * (4 * BINDINGS)
        for i in range(BINDINGS):
            name = len(w)
            w[b + 1 + 4 * i] = list_ptr(b + 1 + 4 * i, name, 2, 3 + (i >= 10))
            w += [int.from_bytes(b"b%d" % i, "little")]
        s = len(w)
        w += [tag(n, 3, 0)]
        for number in numbers:
            w += [number | 0x4C000 << 32, 0, 4]
        for i in range(BINDINGS):
            at = b + 4 + 4 * i
            w[at] = list_ptr(at, s, 7, 3 * n)

    return root_with(pointers)


def exchange(w, p0, pages, attach_order, calls):
    """A host exchange whose command word is at the start of page pages[0];
    `calls` appends the call list and gets the index of its pointer."""
    e = len(w)
    w[p0 + 6] = struct_ptr(p0 + 6, e, 2, 3)
    w += [pages[0] << 32, 0, 0, 0, 0]
    p = len(w)
    w[e + 2] = list_ptr(e + 2, p, 7, 2 * len(pages))
    w += [tag(len(pages), 2, 0)]
    for index in pages:
        w += [index, 4096]
    a = len(w)
    w[e + 3] = list_ptr(e + 3, a, 4, len(attach_order))
    padded = attach_order + [0] * (len(attach_order) % 2)
    w += [padded[i] | padded[i + 1] << 32 for i in range(0, len(padded), 2)]
    calls(w, e + 4)


def pages_package(indices):
    def pointers(w, p0):
        one_tile(w, p0)
        exchange(w, p0, indices, indices * 16, lambda w, at: None)

    return root_with(pointers)


def calls_package(words, empty):
    def pointers(w, p0):
        one_tile(w, p0)

        def calls(w, at):
            c = len(w)
            if empty:
                # Zero-sized elements take no words; the traversal limit
                # allows about 8 reads a word of the message.
                w[at] = list_ptr(at, c, 7, 0)
                w += [tag(8 * words - 256, 0, 0)]
            else:
                count = words // 7
                w[at] = list_ptr(at, c, 7, 7 * count)
                w += [tag(count, 2, 5)] + [0] * (7 * count)

        exchange(w, p0, [0], [0], calls)

    w = root_with(pointers)
    return w + [0] * max(0, words - len(w))


def profiled_package(numbers):
    def pointers(w, p0):
        n = len(numbers)
        tile_list(w, p0, numbers)
        # One output, "profile.cycles", with a slice of two counters a tile.
        b = len(w)
        w[p0 + 4] = list_ptr(p0 + 4, b, 7, 4)
        w += [tag(1, 0, 4), 0, 0, 0, 0]
        name = len(w)
        w[b + 1] = list_ptr(b + 1, name, 2, 15)
        w += text_words(b"profile.cycles")
        s = len(w)
        w[b + 4] = list_ptr(b + 4, s, 7, 3 * n)
        w += [tag(n, 3, 0)]
        for i, number in enumerate(numbers):
            w += [number | 0x4C000 << 32, 8 * i, 8]
        # A plan of one step a tile, the steps all the same.
        plans = len(w)
        w[p0 + 9] = list_ptr(p0 + 9, plans, 7, 2 * n)
        w += [tag(n, 1, 1)] + [0] * (2 * n)
        for i, number in enumerate(numbers):
            w[plans + 1 + 2 * i] = number
            steps = len(w)
            w[plans + 2 + 2 * i] = list_ptr(plans + 2 + 2 * i, steps, 7, 7)
            w += [tag(1, 3, 4), 0, 1 << 32, 0, 0, 0, 0, 0]

    return root_with(pointers)


def main():
    kind, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "colliding-tiles":
        data = frame([tiles_with_binding(colliding(n))])
    elif kind == "sequential-tiles":
        data = frame([tiles_with_binding(list(range(n)))])
    elif kind == "colliding-pages":
        data = frame([pages_package(colliding(n))])
    elif kind == "sequential-pages":
        data = frame([pages_package(list(range(n)))])
    elif kind == "empty-calls":
        data = frame([calls_package(n, True)])
    elif kind == "honest-calls":
        data = frame([calls_package(n, False)])
    elif kind == "colliding-profiled":
        data = frame([profiled_package(colliding(n))])
    elif kind == "sequential-profiled":
        data = frame([profiled_package(list(range(n)))])
    elif kind == "segments":
        data = frame([root_with(one_tile)] + [[0]] * (n - 1))
    else:
        sys.exit("unknown kind " + kind)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
