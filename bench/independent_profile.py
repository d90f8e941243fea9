#!/usr/bin/env python3
"""A profile from a second, independent writer, for the profile benchmarks.

    independent_profile.py LAYOUT TILES STEPS OUT

Writes the run of TILES tiles that each execute a plan of STEPS steps once,
word by word from the profile schema's wire layout, sharing no code with
zuv-cli, in one of two layouts:

  builder  every sample with a copy of its step, the copies right after the
           tile's samples list in sample order: what the Cap'n Proto builder
           makes, and what every profile zuv-cli wrote before it shared steps
  shared   every distinct step once, all of them ahead of the tiles list, and
           every tile's samples naming them round-robin through that table:
           a compact layout no front-to-back reader can stream

The plan is a model's: eight steps a layer (synchronisation, exchange in, two
kernels, synchronisation, exchange out, a kernel, idle), each with its
operation, kernel and metadata; the exchanges' activities differ between
four classes of tile. The cycle counts come from a fixed pseudo-random draw,
so every run writes the same bytes.
"""
import struct
import sys
from array import array

EXCHANGE, COMPUTE, SYNC, IDLE = 0, 1, 2, 3
SEND, RECEIVE, BUSY = 0, 1, 2


def text_words(text):
    """The words of a text with its NUL, zero-padded."""
    raw = text.encode() + b"\0"
    raw += b"\0" * (-len(raw) % 8)
    return list(struct.unpack(f"<{len(raw) // 8}Q", raw)), len(text) + 1


def list_pointer(offset, size, count):
    return ((offset & 0x3FFFFFFF) << 2) | 1 | size << 32 | count << 35


def struct_pointer(offset, data, pointers):
    return ((offset & 0x3FFFFFFF) << 2) | data << 32 | pointers << 48


def encode_step(local_index, phase, epoch, kind, event_cycles, operation, kernel, metadata, activities):
    """A step struct followed by its objects, every pointer relative to the
    words themselves."""
    words = [local_index | phase << 32, epoch | kind << 32, event_cycles, 0, 0, 0, 0]

    def text(at, value):
        if not value:
            return
        body, count = text_words(value)
        words[at] = list_pointer(len(words) - at - 1, 2, count)
        words.extend(body)

    text(3, operation)
    text(4, kernel)
    if metadata:
        words[5] = list_pointer(len(words) - 6, 7, 2 * len(metadata))
        words.append(len(metadata) << 2 | 2 << 48)
        first = len(words)
        words.extend([0] * (2 * len(metadata)))
        for i, (name, value) in enumerate(metadata):
            text(first + 2 * i, name)
            text(first + 2 * i + 1, value)
    if activities:
        words[6] = list_pointer(len(words) - 7, 7, 2 * len(activities))
        words.append(len(activities) << 2 | 2 << 32)
        for kind_, start, end in activities:
            words.extend([kind_ | start << 32, end])
    return words


def plan(steps):
    """(step template, is a described exchange) for each step of the plan."""
    out = []
    for s in range(steps):
        layer, slot = divmod(s, 8)
        epoch, phase = layer // 16, 2 * (layer % 16) + (1 if slot >= 4 else 0)
        name = ["sync_in", "exchange_in", "matmul", "softmax", "sync_out", "exchange_out", "project", "drain"][slot]
        operation = f"layer{layer}/{name}"
        if slot in (0, 4):
            template = (s, phase, epoch, SYNC, 0, operation, "", [("reason", "exchange barrier")])
        elif slot in (1, 5):
            size = 4096 << (layer % 3)
            template = (s, phase, epoch, EXCHANGE, 96 + size // 16, operation, "",
                        [("bytes", str(size)), ("reason", "gather" if slot == 1 else "scatter")])
        elif slot == 7:
            template = (s, phase, epoch, IDLE, 0, operation, "", [("cycles", str(96 + 32 * (layer % 4)))])
        else:
            kernel = {2: "matmul_f32", 3: "softmax_f32", 6: "conv2d_f16"}[slot]
            template = (s, phase, epoch, COMPUTE, 0, operation, kernel,
                        [("invocations", str(1 + layer % 4)), ("m", str(64 << (layer % 3))), ("n", "64")])
        out.append(template)
    return out


def variants(template):
    """The step's encodings for the four classes of tile: exchanges list
    their activities, which differ between classes; other steps are one."""
    local_index, phase, epoch, kind, event_cycles, operation, kernel, metadata = template
    if kind != EXCHANGE:
        step = array("Q", encode_step(local_index, phase, epoch, kind, event_cycles, operation, kernel, metadata, []))
        return [step] * 4
    out = []
    for tile_class in range(4):
        s = event_cycles
        activities = [(SEND, 8 + tile_class, 8 + tile_class + s * 45 // 100), (RECEIVE, s * 3 // 10, s * 17 // 20)]
        if tile_class == 2:
            activities.append((SEND, s * 7 // 10, s * 9 // 10))
        if tile_class == 3:
            activities.append((BUSY, s // 2, s * 5 // 8))
        out.append(array("Q", encode_step(local_index, phase, epoch, kind, event_cycles, operation, kernel, metadata,
                                          activities)))
    return out


def counters(tiles, steps):
    """Each tile's start and end cycles of its samples, as two arrays."""
    state = 0x9E3779B97F4A7C15
    starts, ends = [], []
    for t in range(tiles):
        start, end = array("I"), array("I")
        cycle = (t * 7919) % 384
        for s in range(steps):
            state = (state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
            length = 24 + (state >> 40) % (64 if s % 8 in (0, 4) else 4096)
            start.append(cycle & 0xFFFFFFFF)
            end.append((cycle + length) & 0xFFFFFFFF)
            cycle += length
        starts.append(start)
        ends.append(end)
    return starts, ends


def write(layout, tiles, steps, out):
    templates = plan(steps)
    encodings = [variants(template) for template in templates]
    starts, ends = counters(tiles, steps)
    words = array("Q")
    # Root pointer and the profile struct (version, clock, tiles pointer).
    words.extend([struct_pointer(0, 2, 1), 5, 1_500_000_000, 0])
    step_at = {}  # (step, class) -> position, for the shared layout
    if layout == "shared":
        for s in range(steps):
            for tile_class in range(4):
                encoding = encodings[s][tile_class]
                if tile_class > 0 and encoding is encodings[s][0]:
                    step_at[(s, tile_class)] = step_at[(s, 0)]
                    continue
                step_at[(s, tile_class)] = len(words)
                words.extend(encoding)
    tiles_list = len(words)
    words[3] = list_pointer(tiles_list - 4, 7, 2 * tiles)
    words.append(tiles << 2 | 1 << 32 | 1 << 48)
    words.extend([0] * (2 * tiles))
    for t in range(tiles):
        entry = tiles_list + 1 + 2 * t
        words[entry] = t
        samples_list = len(words)
        words[entry + 1] = list_pointer(samples_list - entry - 2, 7, 2 * steps)
        words.append(steps << 2 | 1 << 32 | 1 << 48)
        first = samples_list + 1
        start, end = starts[t], ends[t]
        elements = array("Q", [0] * (2 * steps))
        copies = []
        next_copy = first + 2 * steps
        for s in range(steps):
            pointer = first + 2 * s + 1
            if layout == "shared":
                target = step_at[(s, t % 4)]
            else:
                encoding = encodings[s][t % 4]
                target = next_copy
                next_copy += len(encoding)
                copies.append(encoding)
            elements[2 * s] = start[s] | end[s] << 32
            elements[2 * s + 1] = struct_pointer(target - pointer - 1, 3, 4)
        words.extend(elements)
        for copy in copies:
            words.extend(copy)
    if sys.byteorder != "little":
        words.byteswap()
    with open(out, "wb") as f:
        f.write(struct.pack("<II", 0, len(words)))
        words.tofile(f)


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("builder", "shared"):
        sys.exit(__doc__.strip())
    write(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])


if __name__ == "__main__":
    main()
