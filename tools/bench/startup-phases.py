#!/usr/bin/env python3
"""Where a program's start-up time goes under Wine, from two inputs of one run:
the `run ... pid= created= visible=` lines of `startup-timer --ticks` (stdout)
and Wine's `+timestamp,+loaddll` trace (stderr). Both count GetTickCount
milliseconds, so they line up. Prints, per program, the median of each phase:

  process    CreateProcess to the program's image mapped (Wine's process start)
  to-driver  to Wine's display driver loaded: the static imports and what
             they pull in, the C runtime, Wine's window-system start and the
             program's own code up to its first window call (the order of
             these differs between programs, so they are one phase)
  window     to the first visible window: creating, laying out, showing it
and how many DLLs the process had loaded before the display driver.

usage: startup-phases.py TIMER_OUT TRACE
"""
import re
import statistics
import sys

runs = []
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"run (\S+) pid=([0-9a-f]+) created=(\d+) visible=(\d+)", line.strip())
    if m:
        runs.append((m.group(1), m.group(2), int(m.group(3)), int(m.group(4))))

# thread id -> [(ms, dll)] for the main thread of each traced process
loads = {}
for line in open(sys.argv[2], errors="replace"):
    m = re.match(r"(\d+)\.(\d+):([0-9a-f]+):trace:loaddll:\S+ Loaded L\"(.*?)\" at", line)
    if m:
        ms = int(m.group(1)) * 1000 + int(m.group(2))
        loads.setdefault(m.group(3), []).append((ms, m.group(4).split("\\")[-1].lower()))

# Runs follow one another, so a run's process is the one whose first load,
# its own image, falls between the run's start and its window.
firsts = [(seq[0][0], seq[0][1], tid) for tid, seq in loads.items() if seq[0][1].endswith(".exe")]
phases = {}
for name, pid, created, visible in runs:
    tid = next((t for at, exe, t in firsts if exe == name.lower() and created <= at <= visible), None)
    if tid is None:
        continue
    seq = loads[tid]
    image = seq[0][0]
    drv = next((i for i, (_, d) in enumerate(seq) if d.endswith(".drv")), None)
    if drv is None:
        continue
    row = phases.setdefault(name, {"process": [], "to-driver": [], "window": [], "total": [], "dlls": []})
    row["process"].append(image - created)
    row["to-driver"].append(seq[drv][0] - image)
    row["window"].append(visible - seq[drv][0])
    row["total"].append(visible - created)
    row["dlls"].append(drv)

for name, row in phases.items():
    med = {k: statistics.median(v) for k, v in row.items()}
    print("%s (%d runs, medians): process %.0f ms, to-driver %.0f ms (%d DLLs before it), window %.0f ms; total %.0f ms"
          % (name, len(row["total"]), med["process"], med["to-driver"], med["dlls"], med["window"], med["total"]))
