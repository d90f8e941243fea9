#!/usr/bin/env python3
"""Writes a .env whose one line sets ZUV_LOG to COUNT directives, the last of
which turns "info" on for zuv_cli, so the run still ends with "command
completed".

By default every directive names the target zuv_cli ("zuv_cli=off", ...,
"zuv_cli=info"): the filter must merge COUNT directives for one target, the
step that once compared every directive with every other. With --benign the
directives are bare levels ("off", ..., "info"), padded with blanks to the
same length: the same bytes and the same number of directives to parse, but
no targets to merge, so a comparison of the two shows the cost of merging
alone.
"""
import argparse
import sys

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("count", type=int, help="number of directives (at least 1)")
parser.add_argument("--benign", action="store_true", help="bare levels instead of target directives")
args = parser.parse_args()
if args.count < 1:
    parser.error("COUNT must be at least 1")

first, last = ("off", "info") if args.benign else ("zuv_cli=off", "zuv_cli=info")
width = len("zuv_cli=info")
first, last = first.ljust(width), last.rjust(width)
sys.stdout.write("ZUV_LOG=" + ",".join([first] * (args.count - 1) + [last]) + "\n")
