#!/usr/bin/env python3
"""Writes profiles that are built to be expensive to read or analyse, and
same-size controls that are not.

    hostile_profile.py KIND N OUT

shared-steps N        N samples whose step pointers all name one step with a
                      metadata list of 64 entries: read naively, that step
                      would be decoded N times
honest-steps N        N samples with steps of their own, about the same size
empty-samples W       about W words holding 8W samples of zero size: each a
                      word of traversal, a whole sample in memory
honest-samples W      the same size filled with samples of full size
colliding-phases N    N tiles whose numbers, and N exchange phases whose
                      numbers, are multiples of the bucket count a libstdc++
                      hash table ends with for N keys; every sample its own
                      kernel, operation and metadata text
sequential-phases N   the same with tiles and phases 0..N-1
overlapping-samples N N tiles (at most 65,535) whose samples lists start one
                      word apart, each list one sample of 131,070 words, more
                      than a reader's window: read as a whole each, the lists
                      would cost N times that
separate-samples N    N tiles with a one-sample list each, about the same size
alike-steps N         about the size of honest-steps N: every sample a step of
                      its own, all of one operation, kernel and metadata names
                      (one name twice in a list), values per sample, and every
                      second step the one before at another plan index, which
                      the page's tables make one step
distinct-steps N      the same size and layout, no name twice and no two steps
                      alike
shared-texts N        about the size of honest-steps N: every sample a step of
                      its own whose four metadata values are one 4 KiB text,
                      stored once: read afresh each time, it would cost 2,000
                      words of hashing per step
own-texts N           about the same size, each value a short text of its own
                      (of a thousand different ones)
shared-activities N   N samples that all name one exchange step with 512
                      activities one after another: spelt out per sample,
                      as a trace export would, 512 stretches each
honest-activities N   samples with exchange steps of their own, two
                      activities each, about the same size
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "package-inspect", "Inputs"))
from capnp_words import frame, list_ptr, struct_ptr, tag, text_words  # noqa: E402

BUCKETS = [13, 29, 59, 127, 257, 541, 1109, 2357, 5087, 10273, 20753, 42043, 85229, 172933, 351061, 712697,
           1427579, 2857249]
CLOCK = 1_000_000_000
EXCHANGE, COMPUTE = 0, 1
SEND, RECEIVE = 0, 1


def root(w):
    """Root pointer and profile struct of version 5; returns the tiles pointer's index."""
    w += [struct_ptr(0, 1, 2, 1), 5, CLOCK, 0]
    return 3


def tiles_list(w, at, count):
    """A composite list of `count` tiles at the end of w; returns the first element's index."""
    w[at] = list_ptr(at, len(w), 7, 2 * count)
    w.append(tag(count, 1, 1))
    first = len(w)
    w += [0, 0] * count
    return first


def samples_list(w, at, count, data=1, ptrs=1):
    w[at] = list_ptr(at, len(w), 7, (data + ptrs) * count)
    w.append(tag(count, data, ptrs))
    first = len(w)
    w += [0] * ((data + ptrs) * count)
    return first


def text(w, at, raw):
    w[at] = list_ptr(at, len(w), 2, len(raw) + 1)
    w += text_words(raw)


def step(w, at, kind, phase, event_cycles, kernel=None, operation=None, metadata=()):
    s = len(w)
    w[at] = struct_ptr(at, s, 3, 4)
    w += [phase << 32, kind << 32, event_cycles, 0, 0, 0, 0]
    if operation is not None:
        text(w, s + 3, operation)
    if kernel is not None:
        text(w, s + 4, kernel)
    if metadata:
        m = samples_list(w, s + 5, len(metadata), 0, 2)
        for i, (name, value) in enumerate(metadata):
            text(w, m + 2 * i, name)
            text(w, m + 2 * i + 1, value)
    return s


def shared_steps(n, honest):
    w = []
    tiles = tiles_list(w, root(w), 1)
    if honest:
        # About the same size: a fifth as many samples, each with a step of
        # its own.
        n //= 5
        samples = samples_list(w, tiles + 1, n)
        for i in range(n):
            w[samples + 2 * i] = 10 * i | (10 * i + 10) << 32
            step(w, samples + 2 * i + 1, COMPUTE, 0, 0, b"k", b"op%d" % (i % 97))
        return w
    samples = samples_list(w, tiles + 1, n)
    metadata = [(b"m%d" % i, b"v") for i in range(64)]
    shared = None
    for i in range(n):
        w[samples + 2 * i] = 10 * i | (10 * i + 10) << 32
        at = samples + 2 * i + 1
        if shared is None:
            shared = step(w, at, COMPUTE, 0, 0, b"k", b"op", metadata)
        else:
            w[at] = struct_ptr(at, shared, 3, 4)
    return w


def honest_words(n):
    return len(shared_steps(n, True))


def alike_steps(n, alike):
    budget = honest_words(n)
    w = []
    tiles = tiles_list(w, root(w), 1)
    # A step with its texts takes 19 words, a sample 2.
    count = max(1, (budget - len(w)) // 21)
    samples = samples_list(w, tiles + 1, count)
    for i in range(count):
        w[samples + 2 * i] = 10 * i | (10 * i + 10) << 32
        if alike:
            s = step(w, samples + 2 * i + 1, COMPUTE, 0, 0, b"k", b"op", [(b"key", b"%d" % (i // 2)), (b"key", b"v")])
            w[s] |= i  # the plan index
        else:
            step(w, samples + 2 * i + 1, COMPUTE, 0, 0, b"k", b"op", [(b"key", b"%d" % i), (b"other", b"v")])
    return w


def shared_texts(n, shared_text):
    budget = honest_words(n)
    w = []
    tiles = tiles_list(w, root(w), 1)
    # A step takes 16 words with its metadata pointers, a sample 2; the text
    # 513 words once, or four texts of a word each step.
    count = max(1, (budget - len(w) - 513) // 18 if shared_text else (budget - len(w)) // 22)
    samples = samples_list(w, tiles + 1, count)
    shared = None
    for i in range(count):
        w[samples + 2 * i] = 10 * i | (10 * i + 10) << 32
        s = step(w, samples + 2 * i + 1, COMPUTE, i, 0)
        m = samples_list(w, s + 5, 4, 0, 2)
        for e in range(4):
            at = m + 2 * e + 1
            if not shared_text:
                text(w, at, b"v%d" % ((4 * i + e) % 1000))
            elif shared is None:
                shared = len(w)
                text(w, at, b"x" * 4096)
            else:
                w[at] = list_ptr(at, shared, 2, 4097)
        w[s] |= i
    return w


def activities(w, at, spans):
    """An activity list at pointer `at`: (kind, start, end) each."""
    first = samples_list(w, at, len(spans), 2, 0)
    for i, (kind, start, end) in enumerate(spans):
        w[first + 2 * i] = kind | start << 32
        w[first + 2 * i + 1] = end


def shared_activities(n, honest):
    w = []
    tiles = tiles_list(w, root(w), 1)
    if honest:
        # About the same size: a sixth as many samples, each with a step of
        # its own.
        n //= 6
        samples = samples_list(w, tiles + 1, n)
        for i in range(n):
            w[samples + 2 * i] = 1000 * i | (1000 * i + 1000) << 32
            s = step(w, samples + 2 * i + 1, EXCHANGE, i, 0)
            activities(w, s + 6, [(SEND, 0, 400), (RECEIVE, 200, 600)])
        return w
    samples = samples_list(w, tiles + 1, n)
    shared = None
    for i in range(n):
        w[samples + 2 * i] = 1000 * i | (1000 * i + 1000) << 32
        at = samples + 2 * i + 1
        if shared is None:
            shared = step(w, at, EXCHANGE, 0, 0)  # no phase bounds: each sample gets them all
            activities(w, shared + 6, [(SEND if j % 2 else RECEIVE, 2 * j, 2 * j + 1) for j in range(512)])
        else:
            w[at] = struct_ptr(at, shared, 3, 4)
    return w


def empty_samples(words, honest):
    w = []
    tiles = tiles_list(w, root(w), 1)
    if honest:
        # Samples with a null step: 2 words each.
        samples = samples_list(w, tiles + 1, (words - 16) // 2)
        for i in range((words - 16) // 2):
            w[samples + 2 * i] = i | (i + 1) << 32
        return w
    count = 8 * words
    w[tiles + 1] = list_ptr(tiles + 1, len(w), 7, 0)
    w.append(tag(count, 0, 0))
    w += [0] * (words - len(w))
    return w


def phases(n, colliding):
    step_size = next(b for b in BUCKETS if b >= n) if colliding else 1
    numbers = [k * step_size for k in range(n)]
    assert numbers[-1] < 1 << 32
    w = []
    tiles = tiles_list(w, root(w), n)
    for t, number in enumerate(numbers):
        w[tiles + 2 * t] = number
        samples = samples_list(w, tiles + 2 * t + 1, 2)
        w[samples] = 100 + t | (200 + t) << 32
        step(w, samples + 1, EXCHANGE, number, 50)
        w[samples + 2] = 200 + t | (300 + t) << 32
        step(w, samples + 3, COMPUTE, number, 0, b"kernel%d" % number, b"op%d" % number,
             [(b"shape", b"%dx%d" % (number, t))])
    return w


def overlapping_samples(n, overlapping):
    # Each sample is 65,535 data words and 65,535 null pointers. The lists'
    # tags lie one after another, all inside the data of the first list's
    # sample (n <= 65,535), so that every list reads as one default sample.
    assert n <= 0xFFFF
    words = 2 * 0xFFFF
    w = []
    tiles = tiles_list(w, root(w), n)
    if not overlapping:
        for t in range(n):
            samples = samples_list(w, tiles + 2 * t + 1, 1, 1, 0)
            w[samples] = t | (t + 1) << 32
        w += [0] * (words + 1 - 2 * n)
        return w
    run = len(w)
    w += [tag(1, 0xFFFF, 0xFFFF)] * n + [0] * (words + 1)
    for t in range(n):
        w[tiles + 2 * t + 1] = list_ptr(tiles + 2 * t + 1, run + t, 7, words)
    return w


def main():
    kind, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    makers = {
        "shared-steps": lambda: shared_steps(n, False),
        "honest-steps": lambda: shared_steps(n, True),
        "empty-samples": lambda: empty_samples(n, False),
        "honest-samples": lambda: empty_samples(n, True),
        "colliding-phases": lambda: phases(n, True),
        "sequential-phases": lambda: phases(n, False),
        "overlapping-samples": lambda: overlapping_samples(n, True),
        "separate-samples": lambda: overlapping_samples(n, False),
        "alike-steps": lambda: alike_steps(n, True),
        "distinct-steps": lambda: alike_steps(n, False),
        "shared-texts": lambda: shared_texts(n, True),
        "own-texts": lambda: shared_texts(n, False),
        "shared-activities": lambda: shared_activities(n, False),
        "honest-activities": lambda: shared_activities(n, True),
    }
    with open(out, "wb") as f:
        f.write(frame([makers[kind]()]))


if __name__ == "__main__":
    main()
