#!/usr/bin/env python3
"""Writes packages whose host exchange claims much, and same-size controls:

    hostile_exchange.py KIND N OUT

overlapping-outputs N  one call whose N output slices all cover the same
                       16 MiB of one page, so each is a full copy of the
                       last; a one-byte input slice, batches for streaming
adjacent-outputs N     the same, the N slices side by side over the 16 MiB
overlapping-inputs N   one call whose N input slices all take the same
                       16 MiB of input into the same 16 MiB of one page; a
                       one-byte output slice
adjacent-inputs N      the same, the N slices side by side over the 16 MiB
tiny-pages N           N pages of 4 bytes, each a system page of the arena,
                       and a call "noop" that moves nothing
empty-pages N          N pages of no bytes, which take no arena at all

The package is 64 tiles of make-app (tests/commands/tools) with that
exchange, encoded with capnp (on PATH) against the schema in src/.
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
MAKE_APP = os.path.join(ROOT, "tests", "commands", "tools", "make-app")
SCHEMA = os.path.join(ROOT, "src", "package", "schema", "application.capnp")
REGION = 16 << 20


def wide(n, overlapping, side):
    """One call whose N slices on `side` ("inputs" or "outputs") cover the
    16 MiB region of page 0, all of it each or side by side; the other side
    is one byte at page offset 8. The inputs are taken at phase 0, the
    outputs at phase 4."""
    size = REGION if overlapping else REGION // n
    slices = []
    for i in range(n):
        at = 0 if overlapping else i * size
        # Side by side, the last one reaches the end of the region.
        length = size if overlapping or i < n - 1 else REGION - at
        slices.append(f"( page = 0, pageOffset = {4096 + at}, fileOffset = {at}, size = {length} )")
    one = "( page = 0, pageOffset = 8, fileOffset = 0, size = 1 )"
    many = ", ".join(slices)
    inputs, outputs = (many, one) if side == "inputs" else (one, many)
    input_ends, output_ends = (n, 1) if side == "inputs" else (1, n)
    return ("( startupMark = 5, commandPage = 0, commandOffset = 0, "
            f"pages = [ ( index = 0, size = {4096 + REGION} ) ], attachOrder = [ 0 ], calls = [ "
            "( name = \"wide\", command = 1, phases = 5, "
            f"inputBatchEnds = [ {input_ends} ], outputBatchEnds = [ {output_ends} ], "
            f"inputs = [ {inputs} ], outputs = [ {outputs} ] ) ] )")


def pages(n, size):
    # One call that moves nothing, for a run to name.
    listed = ", ".join(f"( index = {i + 1}, size = {size} )" for i in range(n))
    return ("( startupMark = 5, commandPage = 0, commandOffset = 0, "
            f"pages = [ ( index = 0, size = 4096 ), {listed} ], attachOrder = [ 0 ], "
            "calls = [ ( name = \"noop\", command = 1, phases = 1 ) ] )")


def main():
    kind, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    exchanges = {
        "overlapping-outputs": lambda: wide(n, True, "outputs"),
        "adjacent-outputs": lambda: wide(n, False, "outputs"),
        "overlapping-inputs": lambda: wide(n, True, "inputs"),
        "adjacent-inputs": lambda: wide(n, False, "inputs"),
        "tiny-pages": lambda: pages(n, 4),
        "empty-pages": lambda: pages(n, 0),
    }
    if kind not in exchanges:
        sys.exit("unknown kind " + kind)
    text = out + ".exchange.txt"
    with open(text, "w") as f:
        f.write(exchanges[kind]())
    app = subprocess.run([sys.executable, MAKE_APP, "--tiles", "64", "--exchange", "@" + text], check=True,
                         capture_output=True).stdout
    os.remove(text)
    with open(out, "wb") as f:
        subprocess.run(["capnp", "encode", SCHEMA, "Application"], input=app, stdout=f, check=True)


if __name__ == "__main__":
    main()
