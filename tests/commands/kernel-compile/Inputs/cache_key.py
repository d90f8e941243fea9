"""The kernel cache key, computed on its own from its byte sequence:

    cache_key.py SDK_DIR SOURCE [FLAG...]

prints the 64 hexadecimal digits that name the cache entry of SOURCE
compiled with the flags by the tools of SDK_DIR."""
import hashlib
import os
import struct
import sys

sdk, source, *flags = sys.argv[1:]
key = hashlib.sha256()
key.update(b"zuv-stack-kernel-cache-v1\0")
key.update(b"zuv21\0")
with open(source, "rb") as file:
    key.update(file.read() + b"\0")
if not any(flag.startswith("-O") for flag in flags):
    key.update(b"-O2\0")
for flag in flags:
    key.update(os.fsencode(flag) + b"\0")
for tool in ("qanc", "qan-objdump"):
    path = os.path.realpath(os.path.join(sdk, "bin", tool))
    status = os.stat(path)
    seconds, nanoseconds = divmod(status.st_mtime_ns, 10**9)
    if status.st_mtime_ns < 0:
        seconds = nanoseconds = 0
    key.update(os.fsencode(path) + struct.pack("<QQI", status.st_size, seconds, nanoseconds))
print(key.hexdigest())
