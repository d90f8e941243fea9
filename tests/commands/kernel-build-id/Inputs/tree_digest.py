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
for directory, subdirectories, names in os.walk(root, followlinks=True):
    # os.walk lists a linked directory among the subdirectories and a
    # dangling link among the names; only what is a regular file counts.
    for name in names + subdirectories:
        path = os.path.join(directory, name)
        try:
            mode = os.stat(path).st_mode
        except OSError:
            continue
        if stat.S_ISREG(mode):
            files.append(os.path.relpath(path, root))

if "--byte-order" in sys.argv[2:]:
    files.sort()
else:
    files.sort(key=lambda path: path.split(b"/"))

digest = hashlib.sha256()
for path in files:
    with open(os.path.join(root, path), "rb") as file:
        digest.update(path + b"\0" + file.read() + b"\0")
print(digest.hexdigest())
