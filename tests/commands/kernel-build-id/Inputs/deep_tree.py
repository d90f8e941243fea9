#!/usr/bin/env python3
"""Writes a source tree of DIRECTORIES folders and FILES small files at PATH:

    deep_tree.py DIRECTORIES FILES PATH [--name-length N] [--flat]

By default the folders nest one inside the other, DIRECTORIES deep, and the
files are spread evenly along the chain: the shape that once cost a copy of
the whole path at every level, and that a walk by path names cannot follow
past PATH_MAX. With --flat the same folders all sit in PATH and the files
spread over them: the same entries and bytes, a control of depth one.
Folders are named by N bytes ("d" repeated, default 1). The tree is built
with directory descriptors, so any depth works.
"""
import argparse
import os

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("directories", type=int)
parser.add_argument("files", type=int)
parser.add_argument("path")
parser.add_argument("--name-length", type=int, default=1)
parser.add_argument("--flat", action="store_true")
args = parser.parse_args()
if not 1 <= args.directories <= 10**6 or not 0 <= args.files <= 10**7 or not 1 <= args.name_length <= 200:
    parser.error("DIRECTORIES must be 1..1000000, FILES 0..10000000, --name-length 1..200")

os.makedirs(args.path)
root = os.open(args.path, os.O_RDONLY | os.O_DIRECTORY)
flat_name = "{:0" + str(max(args.name_length, len(str(args.directories)))) + "d}"
placed = 0
current = os.dup(root)
for level in range(args.directories):
    name = flat_name.format(level) if args.flat else "d" * args.name_length
    parent = root if args.flat else current
    os.mkdir(name, dir_fd=parent)
    child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=parent)
    # The files up to this folder's share.
    target = (level + 1) * args.files // args.directories
    while placed < target:
        descriptor = os.open(f"f{placed}", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=child)
        os.write(descriptor, b"%d\n" % placed)
        os.close(descriptor)
        placed += 1
    os.close(current)
    current = child
os.close(current)
os.close(root)
