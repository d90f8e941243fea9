#!/usr/bin/env python3
"""Checks an exported trace against its format's rules, independently of
the program that wrote it.

    check_trace.py chrome-trace|speedscope FILE

chrome-trace (Trace Event Format, JSON object form): strict JSON; a
"traceEvents" list; every event has "ph", "ts", "pid" and "tid"; "X" events
have a "dur" of at least 0; on every (pid, tid) the complete events nest
properly (an event that starts inside another ends inside it), in exact
decimal arithmetic, as the texts say.

speedscope: strict JSON with the file format's "$schema"; frames with
names; evented profiles whose open and close events refer to frames that
exist, never go back in time, and close the frame on top of the stack,
leaving none open.

Prints one line "valid threads=N events=N" (events: complete events, or
frames opened) or the first fault, with exit status 1.
"""
import json
import sys
from decimal import Decimal


def fail(message):
    print(f"invalid: {message}")
    sys.exit(1)


def load(path):
    def constant(name):
        fail(f"{name} is not JSON")
    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        fail(f"not UTF-8: {error}")
    return json.loads(text, parse_float=Decimal, parse_int=Decimal, parse_constant=constant)


def number(value, what):
    if not isinstance(value, Decimal):
        fail(f"{what} is not a number: {value!r}")
    return value


def chrome(document):
    events = document.get("traceEvents")
    if not isinstance(events, list):
        fail("no traceEvents list")
    threads = {}
    complete = 0
    for i, event in enumerate(events):
        for key in ("ph", "ts", "pid", "tid"):
            if key not in event:
                fail(f"event {i} has no {key}")
        number(event["ts"], f"event {i} ts")
        if event["ph"] == "X":
            dur = number(event.get("dur"), f"event {i} dur")
            if dur < 0:
                fail(f"event {i} has dur {dur}")
            if not isinstance(event.get("name"), str):
                fail(f"event {i} has no name")
            threads.setdefault((event["pid"], event["tid"]), []).append((event["ts"], dur, i))
            complete += 1
    for thread, spans in threads.items():
        spans.sort(key=lambda s: (s[0], -s[1], s[2]))
        ends = []
        for ts, dur, i in spans:
            while ends and ends[-1][0] <= ts:
                ends.pop()
            if ends and ts + dur > ends[-1][0]:
                fail(f"event {i} on pid {thread[0]} tid {thread[1]} overlaps event {ends[-1][1]} without nesting in it")
            ends.append((ts + dur, i))
    print(f"valid threads={len(threads)} events={complete}")


def speedscope(document):
    if document.get("$schema") != "https://www.speedscope.app/file-format-schema.json":
        fail("not a speedscope file")
    frames = document["shared"]["frames"]
    for i, frame in enumerate(frames):
        if not isinstance(frame.get("name"), str):
            fail(f"frame {i} has no name")
    opened = 0
    for p, profile in enumerate(document["profiles"]):
        if profile.get("type") != "evented" or not isinstance(profile.get("name"), str):
            fail(f"profile {p} is not a named evented profile")
        if profile.get("unit") not in ("none", "nanoseconds", "microseconds", "milliseconds", "seconds", "bytes"):
            fail(f"profile {p} has unit {profile.get('unit')!r}")
        last = number(profile["startValue"], "startValue")
        stack = []
        for e, event in enumerate(profile["events"]):
            at, frame = number(event["at"], "at"), event["frame"]
            if not isinstance(frame, Decimal) or frame != int(frame) or not 0 <= frame < len(frames):
                fail(f"profile {p} event {e} names frame {frame}")
            if at < last:
                fail(f"profile {p} event {e} goes back from {last} to {at}")
            last = at
            if event["type"] == "O":
                stack.append(frame)
                opened += 1
            elif event["type"] == "C":
                if not stack or stack[-1] != frame:
                    fail(f"profile {p} event {e} closes frame {frame}, not the one on top")
                stack.pop()
            else:
                fail(f"profile {p} event {e} has type {event['type']!r}")
        if stack:
            fail(f"profile {p} leaves frames open")
        if number(profile["endValue"], "endValue") < last:
            fail(f"profile {p} ends before its last event")
    print(f"valid threads={len(document['profiles'])} events={opened}")


def main():
    kind, path = sys.argv[1], sys.argv[2]
    document = load(path)
    if kind == "chrome-trace":
        chrome(document)
    else:
        speedscope(document)


if __name__ == "__main__":
    main()
