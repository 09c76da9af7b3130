"""Prints benchmark medians and their ratios against baselines measured in the same run.

The pairs come from bench/pairs/*.txt: one "figure baseline" pair a line, '#' starts a comment.
"""
import glob
import json
import os
import sys

PAIRS = {}
for pairs_file in sorted(glob.glob(os.path.join(os.path.dirname(__file__), "pairs", "*.txt"))):
    with open(pairs_file) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if len(words) == 2:
                PAIRS.setdefault(words[0], []).append(words[1])

medians = {}
units = {}
counters = {}
rates = {}
byte_rates = {}
for path in sys.argv[1:]:
    with open(path) as f:
        data = json.load(f)
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        medians[name] = b["real_time"]
        units[name] = b.get("time_unit", "ns")
        counters[name] = {k: v for k, v in b.items() if k.endswith(("_MiB", "_KiB", "_s", "_ms", "_pct", "_count"))}
        if "items_per_second" in b:
            rates[name] = b["items_per_second"]
        if "bytes_per_second" in b:
            byte_rates[name] = b["bytes_per_second"]

# Ratios compare times in one unit: nanoseconds.
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def in_ns(name):
    return medians[name] * TO_NS.get(units[name], 1.0)


for name, time in sorted(medians.items()):
    line = f"{name:40s} {time:10.2f} {units[name]}"
    if name in rates:
        line += f"  {rates[name]:14.0f} items/s"
    if name in byte_rates:
        line += f"  {byte_rates[name] / 1e6:10.1f} MB/s"
    for key, value in sorted(counters[name].items()):
        line += f"  {key} {value:.2f}"
    for base in PAIRS.get(name, []):
        if base in medians and medians[base] > 0:
            line += f"  x{in_ns(name) / in_ns(base):.2f} vs {base}"
            # A pair whose both sides report their memory gets its ratios as well.
            for memory in ("pss", "uss"):
                if counters[name].get(f"{memory}_MiB") and counters[base].get(f"{memory}_MiB"):
                    line += f" ({memory} x{counters[name][f'{memory}_MiB'] / counters[base][f'{memory}_MiB']:.2f})"
    print(line)
