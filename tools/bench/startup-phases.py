#!/usr/bin/env python3
"""Where a program's start-up time goes under Wine, from two inputs of one run:
the `run ... pid= created= visible=` lines of `startup-timer --ticks` (stdout)
and Wine's `+timestamp,+loaddll` trace (stderr). Both count GetTickCount
milliseconds, so they line up. Prints, per program, the median of each phase:

  process    CreateProcess to the program's image mapped (Wine's process start)
  imports    to the last DLL loaded before the display driver: the static
             imports and what they pull in, with their initialisation
  to-window  to the display driver loaded: C runtime start, the program's
             code up to its first window call, Wine's window-system start
  window     to the first visible window: creating and showing it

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

# Wine numbers a process's first thread right after the process: pid + 4.
phases = {}
for name, pid, created, visible in runs:
    seq = loads.get("%04x" % (int(pid, 16) + 4))
    if not seq or not seq[0][1].endswith(".exe"):
        continue
    image = seq[0][0]
    drv = next((i for i, (_, d) in enumerate(seq) if d.endswith(".drv")), None)
    if drv is None:
        continue
    last_import = seq[drv - 1][0]
    row = phases.setdefault(name, {"process": [], "imports": [], "to-window": [], "window": [], "total": [], "dlls": []})
    row["process"].append(image - created)
    row["imports"].append(last_import - image)
    row["to-window"].append(seq[drv][0] - last_import)
    row["window"].append(visible - seq[drv][0])
    row["total"].append(visible - created)
    row["dlls"].append(drv)

for name, row in phases.items():
    med = {k: statistics.median(v) for k, v in row.items()}
    print("%s (%d runs): process %.0f ms, imports %.0f ms (%d DLLs), to-window %.0f ms, window %.0f ms; total %.0f ms"
          % (name, len(row["total"]), med["process"], med["imports"], med["dlls"], med["to-window"], med["window"],
             med["total"]))
