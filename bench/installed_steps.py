#!/usr/bin/env python3
"""Where an installed product's run went, from its log: one line per log
line, with the milliseconds since the program's start (bash's clock, passed
in) and since the line before.

  bench/installed_steps.py LOG START END
"""
import datetime
import re
import sys

log, t0, t1 = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
try:
    lines = open(log, encoding="utf-8", errors="replace").read().splitlines()
except OSError:
    print("  (no log)")
    sys.exit(0)
now = datetime.datetime.now()
prev = t0
for line in lines:
    m = re.match(r"\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\]\s*(.*)", line)
    if not m:
        continue
    mo, d, h, mi, s, ms = map(int, m.groups()[:6])
    t = datetime.datetime(now.year, mo, d, h, mi, s, ms * 1000).timestamp()
    print("  %6.0f %+5.0f  %s" % ((t - t0) * 1000, (t - prev) * 1000, m.group(7)[:110]))
    prev = t
print("  %6.0f %+5.0f  (exit)" % ((t1 - t0) * 1000, (t1 - prev) * 1000))
