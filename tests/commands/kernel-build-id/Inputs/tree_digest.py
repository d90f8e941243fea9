"""The build identity of a source tree, computed on its own:

    tree_digest.py ROOT [--byte-order]

walks ROOT through symbolic links, takes every regular file, sorts the
relative paths component by component and hashes path, NUL, contents, NUL
for each. --byte-order sorts the whole path texts by their bytes instead,
which tells whether a tree tells the two orders apart at all."""
import hashlib
import os
import stat
import sys

root = os.fsencode(sys.argv[1])
files = []
# Through directory descriptors and a stack of its own, so that a tree of
# any depth (past PATH_MAX, past the recursion limit) can be checked too.
# Every descriptor on the stack stays open until its folder is done.
pending = [(os.open(root, os.O_RDONLY | os.O_DIRECTORY), b"")]
while pending:
    descriptor, prefix = pending.pop()
    for name in os.listdir(descriptor):
        name = os.fsencode(name)
        relative = prefix + b"/" + name if prefix else name
        try:
            mode = os.stat(name, dir_fd=descriptor).st_mode
        except OSError:
            continue  # a dangling link
        if stat.S_ISREG(mode):
            with open(os.open(name, os.O_RDONLY, dir_fd=descriptor), "rb") as file:
                files.append((relative, file.read()))
        elif stat.S_ISDIR(mode):
            pending.append((os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=descriptor), relative))
    os.close(descriptor)

if "--byte-order" in sys.argv[2:]:
    files.sort()
else:
    files.sort(key=lambda entry: entry[0].split(b"/"))

digest = hashlib.sha256()
for path, contents in files:
    digest.update(path + b"\0" + contents + b"\0")
print(digest.hexdigest())
