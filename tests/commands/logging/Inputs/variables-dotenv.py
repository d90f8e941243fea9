#!/usr/bin/env python3
"""Writes a .env of COUNT assignments, one per line, all of the same length.

By default each line sets a variable of its own (ZUV_FILLER_0000000=x, ...):
COUNT new variables join the environment, the step that once looked through
the whole environment for each of them. With --benign every line sets the
same variable: the same bytes and the same number of lines to parse, but one
variable to add, so a comparison of the two shows the cost of adding alone.
"""
import argparse
import sys

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("count", type=int, help="number of lines")
parser.add_argument("--benign", action="store_true", help="every line sets the same variable")
args = parser.parse_args()
if args.count < 0 or args.count > 10**7:
    parser.error("COUNT must be between 0 and 10000000")

sys.stdout.writelines(f"ZUV_FILLER_{0 if args.benign else i:07}=x\n" for i in range(args.count))
