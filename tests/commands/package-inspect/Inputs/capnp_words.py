"""Cap'n Proto messages word by word, for packages no builder would write.

Words are Python ints (little-endian u64 in the file); offsets count words.
Used by broken/make_broken.py and hostile_package.py.
"""
import struct

# The package header: schema version 5, tile memory at 0x4C000 of 0x9C000.
HEADER = [5 | 0x4C000 << 32, 0x9C000]


def frame(segments):
    """The segments (lists of words) in stream framing."""
    table = [len(segments) - 1] + [len(s) for s in segments]
    if len(table) % 2:
        table.append(0)
    out = struct.pack("<%dI" % len(table), *table)
    for s in segments:
        out += struct.pack("<%dQ" % len(s), *s)
    return out


def struct_ptr(at, target, data, ptrs):
    return ((target - at - 1) & 0x3FFFFFFF) << 2 | data << 32 | ptrs << 48


def list_ptr(at, target, size, count):
    return ((target - at - 1) & 0x3FFFFFFF) << 2 | 1 | size << 32 | count << 35


def tag(count, data, ptrs):
    """The tag word of a composite list."""
    return count << 2 | data << 32 | ptrs << 48


def text_words(text):
    raw = text + b"\0"
    raw += b"\0" * (-len(raw) % 8)
    return list(struct.unpack("<%dQ" % (len(raw) // 8), raw))


def root_with(pointers):
    """Root pointer, root struct (2 data words, 12 pointers) with the header
    and target, then whatever `pointers` appends: it gets the words list and
    the index of pointer slot 0 and returns nothing."""
    w = [struct_ptr(0, 1, 2, 12)] + HEADER + [0] * 12
    p0 = 3
    target = len(w)
    w[p0 + 1] = list_ptr(p0 + 1, target, 2, 6)
    w += text_words(b"zuv21")
    pointers(w, p0)
    return w


def one_tile(w, p0):
    """A tile list of one tile (0) with one segment at 0x4C000 of 8 bytes."""
    t = len(w)
    w[p0 + 2] = list_ptr(p0 + 2, t, 7, 3)
    w += [tag(1, 2, 1), 0, 0, 0]
    s = len(w)
    w[t + 3] = list_ptr(t + 3, s, 7, 3)
    w += [tag(1, 2, 1), 0x4C000 | 8 << 32, 0, 0]
