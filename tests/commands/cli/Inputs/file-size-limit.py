#!/usr/bin/env python3
"""file-size-limit.py BYTES COMMAND [ARGS...]

Runs the command with every file it writes limited to BYTES bytes. SIGXFSZ is
ignored, so a write past the limit fails with EFBIG (as a write to a full disk
fails with ENOSPC) instead of ending the process.
"""
import os
import resource
import signal
import sys

limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
# Python ignores SIGPIPE itself; the command gets the usual disposition.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
os.execvp(sys.argv[2], sys.argv[2:])
